#include "builtin_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "builtin_params.hpp"
#include "error.hpp"
#include "sfunction_block.hpp"
#include "signal_blocks.hpp"

namespace kv {

using json = nlohmann::ordered_json;

namespace {

using params::fail;
using params::numbers;
using params::required;

// A block whose output elements may be set from outside instead (the
// inputs of an FMU): those elements hold the value set last.
class Source : public Block {
public:
    using Block::Block;
    void hold(std::size_t element, double value)
    {
        if (element < outputs_[0].size() && !(outputs_[0][element] == value)) changed_ = true;
        for (auto &h : held_)
            if (h.first == element) {
                h.second = value;
                return;
            }
        held_.push_back({element, value});
    }

    bool take_outside_change() override
    {
        const bool c = changed_;
        changed_ = false;
        return c;
    }

protected:
    void apply_held()
    {
        for (const auto &[e, v] : held_) outputs_[0][e] = v;
    }
    // True when every output element is set from outside.
    bool all_held() const { return !outputs_.empty() && held_.size() >= outputs_[0].size(); }

private:
    std::vector<std::pair<std::size_t, double>> held_;
    bool changed_ = false;
};

class Constant : public Source {
public:
    Constant(std::string name, const SimClock &c, std::vector<double> v) : Source(std::move(name), c), value_(std::move(v)) {}
    std::string type() const override { return "constant"; }
    BlockKind kind() const override { return BlockKind::Constant; }
    void configure(const std::vector<std::size_t> &) override { outputs_.assign(1, value_); }
    void outputs() override
    {
        outputs_[0] = value_;
        apply_held();
    }

private:
    std::vector<double> value_;
};

class Step : public Source {
public:
    Step(std::string name, const SimClock &c, double t, std::vector<double> before, std::vector<double> after)
        : Source(std::move(name), c), t_step_(t), before_(std::move(before)), after_(std::move(after)) {}
    std::string type() const override { return "step"; }
    BlockKind kind() const override { return BlockKind::Step; }
    void configure(const std::vector<std::size_t> &) override { outputs_.assign(1, before_); }
    void outputs() override
    {
        outputs_[0] = after() ? after_ : before_;
        apply_held();
    }
    double next_jump(double t) const override { return t_step_ > t && !all_held() ? t_step_ : Block::next_jump(t); }

private:
    // From the step time on. The solver stops at the step time and restarts
    // there: a point of the interval that ends at the step time still has
    // the value before, one of the interval that starts there the value
    // after.
    bool after() const
    {
        const double t = time();
        if (clock().major_step || t != t_step_) return t >= t_step_;
        return clock().t_from >= t_step_;
    }

    double t_step_;
    std::vector<double> before_, after_;
};

class TimeSeries : public Source {
public:
    TimeSeries(std::string name, const SimClock &c, std::vector<double> t, std::vector<std::vector<double>> v,
               std::string file)
        : Source(std::move(name), c), t_(std::move(t)), v_(std::move(v)), file_(std::move(file)) {}
    std::string type() const override { return "timeseries"; }
    BlockKind kind() const override { return BlockKind::Timeseries; }
    std::vector<std::string> files_read() const override
    {
        if (file_.empty()) return {};
        return {file_};
    }
    void configure(const std::vector<std::size_t> &) override { outputs_.assign(1, v_[0]); }
    void outputs() override
    {
        interpolate();
        apply_held();
    }
    void interpolate()
    {
        const double t = time();
        auto &y = outputs_[0];
        if (t <= t_.front()) { y = v_.front(); return; }
        if (t >= t_.back()) { y = v_.back(); return; }
        const std::size_t k = std::upper_bound(t_.begin(), t_.end(), t) - t_.begin(); // t_[k-1] <= t < t_[k]
        const double w = (t - t_[k - 1]) / (t_[k] - t_[k - 1]);
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = v_[k - 1][i] + w * (v_[k][i] - v_[k - 1][i]);
    }

private:
    std::vector<double> t_;
    std::vector<std::vector<double>> v_;
    std::string file_; // the points file, if any
};

class Memory : public Block {
public:
    Memory(std::string name, const SimClock &c, std::vector<double> initial)
        : Block(std::move(name), c), initial_(std::move(initial)) {}
    std::string type() const override { return "memory"; }
    BlockKind kind() const override { return BlockKind::Memory; }
    void configure(const std::vector<std::size_t> &wired) override
    {
        if (wired.size() != 1 || wired[0] == 0)
            throw ModelError(label() + ": a memory block needs exactly one input port with at least one element");
        const std::size_t n = wired[0];
        if (initial_.size() == 1) initial_.assign(n, initial_[0]);
        if (initial_.size() != n)
            throw ModelError(label() + ": \"initial\" has " + std::to_string(initial_.size()) +
                             " values for an input of " + std::to_string(n) + " elements");
        inputs.assign(1, {});
        inputs[0].width = n;
        inputs[0].direct_feedthrough = false;
        inputs[0].signals.assign(n, nullptr);
        outputs_.assign(1, initial_);
        xd = initial_; // the held value is the block's discrete state
        change_.assign(n, 0.0);
        swings_.assign(n, 0);
        rings_.assign(n, Ring{});
    }
    void initialize_conditions() override
    {
        xd = initial_;
        change_.assign(xd.size(), 0.0);
        swings_.assign(xd.size(), 0);
        rings_.assign(xd.size(), Ring{});
        warned_ = false;
        rang_warned_ = false;
    }
    void outputs() override { outputs_[0] = xd; }
    bool has_update() const override { return true; }
    void update() override
    {
        for (std::size_t i = 0; i < xd.size(); ++i) {
            const double v = *inputs[0].signals[i];
            watch_swing(i, v - xd[i]);
            watch_ring(i, v - xd[i], v);
            xd[i] = v;
        }
    }
    bool delays_signal() const override { return true; }
    bool sized_by_wiring() const override { return true; }

private:
    // A loop broken by a memory block is solved by iterating it once per
    // major step: each step feeds back the answer of the step before. Where
    // the loop's gain is below -1 that iteration diverges: the held value
    // swings up and down from one step to the next, by more at every step,
    // whatever the step's length, and a variable-step solver's steps shrink
    // towards nothing as the jumps grow. SWINGS such steps in a row (each
    // change of the other sign than the one before and larger) are shown
    // once as a warning; the run goes on.
    static constexpr int SWINGS = 12;
    void watch_swing(std::size_t i, double change)
    {
        const double before = change_[i];
        const bool swing = before != 0.0 && (change > 0.0) != (before > 0.0) && std::fabs(change) > std::fabs(before);
        swings_[i] = swing ? swings_[i] + 1 : 0;
        change_[i] = change;
        if (warned_ || swings_[i] < SWINGS || !std::isfinite(change)) return;
        warned_ = true;
        std::ostringstream m;
        m.precision(6);
        m << "at t = " << time() << " s its element " << i << " has swung up and down at each of the last " << SWINGS
          << " major steps, by more at every step (now from " << xd[i] << " by " << change << ", "
          << std::fabs(change / before)
          << " times the change of the step before): the loop this memory block breaks diverges when it is "
             "iterated once per step, and a variable-step solver's steps shrink as the swing grows (the run goes "
             "on, slowly). Wire the loop without the memory block, so that the host solves it at every evaluation "
             "(a closed cycle: examples/cycle_direct.json), or move the operating point away from where the loop "
             "is so steep";
        block_warning(*this, m.str());
    }

    // Where the loop's gain is near -1, or the loop and the blocks' states
    // between them make a slowly damped oscillation, the iteration once per
    // step converges so slowly that the held value rings around the
    // operating point without growing: every step moves it back and forth,
    // and a variable-step solver, which sees each update as a jump of the
    // inputs, keeps its steps short. Over windows of RING_WINDOW major
    // steps, a window rings when the changes add up to more than RING_RATIO
    // times the net change and to more than RING_STEP of the value's size
    // per step (well above the blocks' own noise). RING_WINDOWS such
    // windows in a row are shown once as a warning; the run goes on.
    static constexpr int RING_WINDOW = 50, RING_WINDOWS = 3;
    static constexpr double RING_RATIO = 10.0, RING_STEP = 1e-6;
    struct Ring {
        double travel = 0.0, net = 0.0, size = 0.0;
        int steps = 0, windows = 0;
    };
    void watch_ring(std::size_t i, double change, double value)
    {
        Ring &r = rings_[i];
        if (!std::isfinite(change) || !std::isfinite(value)) {
            r = Ring{};
            return;
        }
        r.travel += std::fabs(change);
        r.net += change;
        r.size = std::max(r.size, std::fabs(value));
        if (++r.steps < RING_WINDOW) return;
        const double travel = r.travel, net = std::fabs(r.net), size = r.size > 0.0 ? r.size : 1.0;
        const bool rings = travel > RING_RATIO * net && travel > RING_STEP * RING_WINDOW * size;
        r.windows = rings ? r.windows + 1 : 0;
        r.travel = r.net = r.size = 0.0;
        r.steps = 0;
        if (rang_warned_ || r.windows < RING_WINDOWS) return;
        rang_warned_ = true;
        std::ostringstream m;
        m.precision(3);
        m << "at t = " << time() << " s its element " << i << " has moved back and forth over the last "
          << RING_WINDOW * RING_WINDOWS << " major steps without settling (over the last " << RING_WINDOW << ": by "
          << travel / RING_WINDOW / size << " of its size per step, and by " << net / size
          << " of its size in all): the loop this memory block breaks rings around its operating "
             "point when it is iterated once per step, and a variable-step solver keeps its steps short while it "
             "does (the run goes on). Wired without the memory block, so that the host solves the loop at every "
             "evaluation (a closed cycle: examples/cycle_direct.json), the loop has no lag";
        block_warning(*this, m.str());
    }

    std::vector<double> initial_;
    std::vector<double> change_; // the last update's change of each element
    std::vector<int> swings_;    // steps in a row whose change swung the other way and grew
    std::vector<Ring> rings_;    // per element: the window of updates in progress
    bool warned_ = false;
    bool rang_warned_ = false;
};

// Reads "t, v1, v2, ..." rows; a first row that does not parse as numbers
// is a header. Blank lines and lines starting with '#' are skipped, also
// before the header.
// `lines` receives the line number of each row, for messages.
void read_points_csv(const std::string &path, const std::string &where, std::vector<std::vector<double>> &rows,
                     std::vector<int> &lines)
{
    std::ifstream in(path);
    if (!in) fail(where, "cannot open the points file " + in_quotes(path));
    std::string line;
    int lineno = 0;
    bool header_seen = false;
    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
        std::vector<double> row;
        std::stringstream ss(line);
        std::string cell;
        bool ok = true;
        while (std::getline(ss, cell, ',')) {
            try {
                std::size_t used = 0;
                double v = std::stod(cell, &used);
                if (cell.find_first_not_of(" \t", used) != std::string::npos) ok = false;
                row.push_back(v);
            } catch (const std::exception &) {
                ok = false;
            }
        }
        if (!ok) {
            if (rows.empty() && !header_seen) { // the column names
                header_seen = true;
                continue;
            }
            fail(where, in_quotes(path) + " line " + std::to_string(lineno) + ": expected comma-separated numbers");
        }
        rows.push_back(std::move(row));
        lines.push_back(lineno);
    }
}

std::unique_ptr<Block> make_timeseries(const std::string &name, const SimClock &clock, const json &desc,
                                       const std::string &where, const std::string &model_dir)
{
    params::check_keys(desc, where, {"type", "points", "file", "inputs"});
    std::vector<std::vector<double>> rows;
    std::vector<int> lines; // of the points file
    const bool has_points = desc.contains("points"), has_file = desc.contains("file");
    if (has_points == has_file) fail(where, "a timeseries needs either \"points\" or \"file\"");
    std::string source = where;
    if (has_points) {
        const json &pts = desc["points"];
        if (!pts.is_array()) fail(where + ".points", "must be a list of [t, value, ...] rows");
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const std::string at = where + ".points[" + std::to_string(i) + "]";
            if (!pts[i].is_array()) fail(at, "must be a row [t, value, ...]");
            rows.push_back(numbers(pts[i], at));
        }
    } else {
        if (!desc["file"].is_string()) fail(where + ".file", "must be a file name");
        std::filesystem::path p = desc["file"].get<std::string>();
        if (p.is_relative()) p = std::filesystem::path(model_dir) / p;
        source = p.string();
        read_points_csv(source, where, rows, lines);
    }
    if (rows.empty()) fail(where, "the time series has no points");
    const std::size_t width = rows[0].size();
    std::vector<double> t;
    std::vector<std::vector<double>> v;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string at = has_points ? where + ".points[" + std::to_string(i) + "]"
                                          : where + ": " + in_quotes(source) + " line " + std::to_string(lines[i]);
        if (rows[i].size() < 2) fail(at, "a row needs a time and at least one value");
        if (rows[i].size() != width) fail(at, "every row needs the same number of values");
        if (!t.empty() && !(rows[i][0] > t.back())) fail(at, "times must increase strictly");
        for (double x : rows[i])
            if (!std::isfinite(x)) fail(at, "holds a value that is not finite");
        t.push_back(rows[i][0]);
        v.emplace_back(rows[i].begin() + 1, rows[i].end());
    }
    return std::make_unique<TimeSeries>(name, clock, std::move(t), std::move(v), has_file ? source : std::string());
}

} // namespace

bool hold_output(Block &block, std::size_t element, double value)
{
    auto *source = dynamic_cast<Source *>(&block);
    if (!source || block.outputs_.empty() || element >= block.outputs_[0].size()) return false;
    source->hold(element, value);
    return true;
}

bool is_builtin_type(const std::string &type)
{
    return type == "constant" || type == "step" || type == "timeseries" || type == "memory" || is_signal_block_type(type);
}

const char *builtin_types()
{
    static const std::string all = std::string("constant, step, timeseries, memory, ") + signal_block_types();
    return all.c_str();
}

std::unique_ptr<Block> make_builtin(const std::string &type, const std::string &name, const SimClock &clock,
                                    const json &desc, const std::string &where, const std::string &model_dir)
{
    if (type == "constant") {
        params::check_keys(desc, where, {"type", "value"});
        return std::make_unique<Constant>(name, clock, numbers(required(desc, "value", where), where + ".value"));
    }
    if (type == "step") {
        params::check_keys(desc, where, {"type", "time", "before", "after"});
        const json &t = required(desc, "time", where);
        if (!t.is_number()) fail(where + ".time", "must be a number");
        auto before = numbers(required(desc, "before", where), where + ".before");
        auto after = numbers(required(desc, "after", where), where + ".after");
        if (before.size() != after.size()) fail(where, "\"before\" and \"after\" need the same number of values");
        return std::make_unique<Step>(name, clock, t.get<double>(), std::move(before), std::move(after));
    }
    if (type == "timeseries") return make_timeseries(name, clock, desc, where, model_dir);
    if (type == "memory") {
        params::check_keys(desc, where, {"type", "initial", "inputs"});
        std::vector<double> initial{0.0};
        if (desc.contains("initial")) initial = numbers(desc["initial"], where + ".initial");
        return std::make_unique<Memory>(name, clock, std::move(initial));
    }
    if (is_signal_block_type(type)) return make_signal_block(type, name, clock, desc, where);
    fail(where, "unknown block type " + in_quotes(type) + " (built-in types: " + builtin_types() + ")");
}

} // namespace kv
