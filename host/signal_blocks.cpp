/*
 * Builds the host's own blocks from their JSON descriptions and computes them. make_signal_block()
 * checks the keys, reads the values and creates the block; configure() later learns the widths
 * wired to it, sizes the ports and spreads single values over the elements. After that, outputs()
 * reads the inputs through pointers and writes the block's one output port. The lag and the pid
 * can also carry continuous states, whose rates derivatives() fills in for the solver. The sources
 * take no inputs and depend on time alone. Mistakes in a description or its wiring are reported
 * through fail(), with the place in the model.
 */
#include "signal_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "builtin_params.hpp"
#include "error.hpp"

namespace kv {

using json = nlohmann::ordered_json;

namespace {

using params::fail;
using params::Range;

// Stands for a limit that was not given: comparing with it changes no finite value.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double PI = 3.14159265358979323846;

// For messages: 1 gives \"1 value\", 0 and 3 give \"0 values\" and \"3 values\".
std::string plural(std::size_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// `v` (one value, or one per element) made one per element of `n`.
void fit(std::vector<double> &v, std::size_t n, const char *key, const std::string &where)
{
    // With n = 3, [2] becomes [2, 2, 2], while [1, 2] is refused. With n = 1 a longer list is
    // refused as well: the wiring sets the width, and parameters do not widen it.
    if (v.size() == n) return;
    if (v.size() == 1) {
        v.assign(n, v[0]);
        return;
    }
    fail(where, "\"" + std::string(key) + "\" has " + plural(v.size(), "value") + " for " + plural(n, "element") +
                    " (give one value for all, or one per element)");
}

// Elements of a value: y = v when within [lo, hi]; NaN stays NaN.
double limited(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// A block whose input ports take the width the model wires to them.
class Wired : public Block {
public:
    // `where` names the block's place in the model and is kept because configure() can still find
    // mistakes long after the description was read.
    Wired(std::string name, const SimClock &c, std::string where) : Block(std::move(name), c), where_(std::move(where)) {}
    bool sized_by_wiring() const override { return true; }

protected:
    // Declares `ports` input ports of the widths wired (`ports_are` says
    // what they are, for the message of a wrong count), each n elements or
    // one element for all n, and one output port of n elements; returns n.
    std::size_t size_ports(const std::vector<std::size_t> &wired, std::size_t ports, bool feedthrough,
                           const std::string &ports_are = "")
    {
        // The count is checked first, since the loops below index `wired` up to `ports`.
        if (wired.size() != ports)
            fail(where_, "takes " + plural(ports, "input port") + ports_are + "; the model wires " +
                             std::to_string(wired.size()));
        // Finds the common width. Widths 1, 3, 1 give n = 3 with port 1 as the widest; when
        // several share the largest width, the first is named in messages.
        std::size_t n = 1, widest = 0;
        for (std::size_t p = 0; p < ports; ++p) {
            if (wired[p] == 0) fail(where_ + ", input port " + std::to_string(p), "needs at least one element");
            if (wired[p] > n) {
                n = wired[p];
                widest = p;
            }
        }
        // Needs a second pass because n is known only after the first. Widths 2 and 3 fail at port
        // 0, as 2 is neither 1 nor 3.
        for (std::size_t p = 0; p < ports; ++p)
            if (wired[p] != 1 && wired[p] != n)
                fail(where_ + ", input port " + std::to_string(p),
                     "has " + plural(wired[p], "element") + " and input port " + std::to_string(widest) + " " +
                         std::to_string(n) + ": the ports take the same number of elements, or one element for all");
        // The pointers stay null until the model is wired, and in() follows them without a test,
        // so outputs() must not run before that.
        inputs.assign(ports, {});
        for (std::size_t p = 0; p < ports; ++p) {
            inputs[p].width = wired[p];
            inputs[p].direct_feedthrough = feedthrough;
            inputs[p].signals.assign(wired[p], nullptr);
        }
        outputs_.assign(1, std::vector<double>(n, 0.0));
        return n;
    }
    // Element i of input port p (a port of one element gives it to all).
    double in(std::size_t p, std::size_t i) const
    {
        // A port of one element answers for every i, which is how a scalar acts on a whole vector.
        const auto &s = inputs[p].signals;
        return *s[s.size() == 1 ? 0 : i];
    }
    std::string where_;
};

// Multiplies its input element by element. The width comes from the input, so a single gain serves
// them all, while a list must match the input's length.
class Gain : public Wired {
public:
    Gain(std::string name, const SimClock &c, std::string where, std::vector<double> k)
        : Wired(std::move(name), c, std::move(where)), k_(std::move(k)) {}
    std::string type() const override { return "gain"; }
    BlockKind kind() const override { return BlockKind::Gain; }
    // size_ports() runs first, as the argument, and its result is the length that the gains are
    // fitted to.
    void configure(const std::vector<std::size_t> &wired) override { fit(k_, size_ports(wired, 1, true), "gain", where_); }
    void outputs() override
    {
        auto &y = outputs_[0];
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = k_[i] * in(0, i);
    }

private:
    std::vector<double> k_;
};

// sum (factors +1 and -1, added) and product (factors multiplied or
// divided by), one input port per factor.
class Combine : public Wired {
public:
    // `ops` holds one character per input port. It must already agree with `product`, which
    // operations() sees to by admitting + and - for a sum, * and / for a product.
    Combine(std::string name, const SimClock &c, std::string where, bool product, std::string ops)
        : Wired(std::move(name), c, std::move(where)), product_(product), ops_(std::move(ops)) {}
    std::string type() const override { return product_ ? "product" : "sum"; }
    BlockKind kind() const override { return product_ ? BlockKind::Product : BlockKind::Sum; }
    void configure(const std::vector<std::size_t> &wired) override
    {
        // The string sets the number of ports: \"+-+\" asks for three. The last argument tells the
        // user where that number comes from if the wiring differs.
        size_ports(wired, ops_.size(), true,
                   std::string(" (one per ") + (product_ ? "operation of \"ops\" " : "sign of \"signs\" ") +
                       in_quotes(ops_) + ")");
    }
    void outputs() override
    {
        auto &y = outputs_[0];
        for (std::size_t i = 0; i < y.size(); ++i) {
            double acc = product_ ? 1.0 : 0.0;
            for (std::size_t p = 0; p < ops_.size(); ++p) {
                const double u = in(p, i);
                switch (ops_[p]) {
                case '+': acc += u; break;
                case '-': acc -= u; break;
                case '*': acc *= u; break;
                // Reached for '/' alone, given the characters operations() lets through. A zero
                // input is not caught: in IEEE arithmetic the result is infinite or NaN and
                // travels on.
                default: acc /= u; break; // '/'
                }
            }
            y[i] = acc;
        }
    }

private:
    bool product_;
    std::string ops_;
};

// Holds its input between two limits, element by element. Either limit may be infinite, which
// leaves that side open.
class Saturation : public Wired {
public:
    Saturation(std::string name, const SimClock &c, std::string where, std::vector<double> lo, std::vector<double> hi)
        : Wired(std::move(name), c, std::move(where)), lo_(std::move(lo)), hi_(std::move(hi)) {}
    std::string type() const override { return "saturation"; }
    BlockKind kind() const override { return BlockKind::Saturation; }
    void configure(const std::vector<std::size_t> &wired) override
    {
        // Both lists are fitted before they are compared, so one shared limit is checked against
        // each element of the other. Lower [0, 5] with upper 3 becomes 3, 3 and fails at element
        // 1. Equal limits pass and give a constant output.
        const std::size_t n = size_ports(wired, 1, true);
        fit(lo_, n, "lower", where_);
        fit(hi_, n, "upper", where_);
        // The test is written as a negation so that a NaN limit, for which comparisons are false,
        // is refused too.
        for (std::size_t i = 0; i < n; ++i)
            if (!(lo_[i] <= hi_[i]))
                fail(where_, "\"lower\" " + format_number(lo_[i]) + " is above \"upper\" " + format_number(hi_[i]) +
                                 (n > 1 ? " at element " + std::to_string(i) : std::string()));
    }
    void outputs() override
    {
        auto &y = outputs_[0];
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = limited(in(0, i), lo_[i], hi_[i]);
    }

private:
    std::vector<double> lo_, hi_;
};

// Interpolates linearly in a table of points. It relies on what make_lookup() has checked: at
// least two points, x strictly increasing, and as many y as x. The table is shared by the elements
// and is independent of the input's width.
class Lookup : public Wired {
public:
    Lookup(std::string name, const SimClock &c, std::string where, std::vector<double> x, std::vector<double> y,
           bool extrapolate)
        : Wired(std::move(name), c, std::move(where)), x_(std::move(x)), y_(std::move(y)), extrapolate_(extrapolate) {}
    std::string type() const override { return "lookup"; }
    BlockKind kind() const override { return BlockKind::Lookup; }
    void configure(const std::vector<std::size_t> &wired) override { size_ports(wired, 1, true); }
    void outputs() override
    {
        auto &y = outputs_[0];
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = at(in(0, i));
    }
    double at(double u) const
    {
        // NaN leaves as it came; compared with the table it would match no segment.
        if (std::isnan(u)) return u;
        const std::size_t last = x_.size() - 1;
        if (!extrapolate_) {
            // When clamping, the ends and everything beyond them are settled here, so the search
            // below sees just inner values. When extrapolating, it sees all of them.
            if (u <= x_.front()) return y_.front();
            if (u >= x_.back()) return y_.back();
        }
        // The segment [x_k, x_k+1] holding u; the first or last one beyond
        // the table.
        std::size_t k = std::upper_bound(x_.begin(), x_.end(), u) - x_.begin();
        // Steps back from the first point above u to the start of its segment, kept within 0 and
        // last - 1 so that k + 1 exists. For x = [0, 1, 3] and u = 2 the search gives 2, so k = 1;
        // for u = 4 it gives 3, held to k = 1; for u = -1 it gives 0 and k stays 0.
        k = k == 0 ? 0 : std::min(k - 1, last - 1);
        // The divisor is above zero because x increases strictly. With y = [0, 10, 20], u = 2
        // gives w = 0.5 and 15. Beyond the table w leaves 0 to 1 and the end segment continues: u
        // = 4 gives w = 1.5 and 25.
        const double w = (u - x_[k]) / (x_[k + 1] - x_[k]);
        return y_[k] + w * (y_[k + 1] - y_[k]);
    }

private:
    std::vector<double> x_, y_;
    bool extrapolate_;
};

// A first-order lag, element by element: T dx/dt = K u - x, y = x. Its
// output is its state, so its input has no direct feedthrough.
class Lag : public Wired {
public:
    Lag(std::string name, const SimClock &c, std::string where, std::vector<double> T, std::vector<double> K,
        std::vector<double> initial)
        : Wired(std::move(name), c, std::move(where)), T_(std::move(T)), K_(std::move(K)), initial_(std::move(initial)) {}
    std::string type() const override { return "lag"; }
    BlockKind kind() const override { return BlockKind::Lag; }
    void configure(const std::vector<std::size_t> &wired) override
    {
        // Declares no direct feedthrough, which holds as long as outputs() reads the state and not
        // the input.
        const std::size_t n = size_ports(wired, 1, false);
        fit(T_, n, "T", where_);
        fit(K_, n, "K", where_);
        fit(initial_, n, "initial", where_);
        // The state has one entry per element, set after the lists are fitted so that it has the
        // full width.
        x = initial_;
        dx.assign(n, 0.0);
        // The output port already shows the initial value before outputs() has run once.
        outputs_[0] = initial_;
    }
    void initialize_conditions() override { x = initial_; }
    void outputs() override { outputs_[0] = x; }
    bool has_derivatives() const override { return true; }
    void derivatives() override
    {
        // T is above zero, as make_signal_block() requires, so the division is sound. K = 2, u =
        // 3, x = 4 and T = 0.5 give (6 - 4) / 0.5 = 4; the rate reaches zero at x = K u.
        for (std::size_t i = 0; i < x.size(); ++i) dx[i] = (K_[i] * in(0, i) - x[i]) / T_[i];
    }

private:
    std::vector<double> T_, K_, initial_;
};

// A PID controller of the error e (its input), element by element, in
// parallel form:
//   u  = Kp e + I + D,  y = min(max(u, u_min), u_max)
//   D  = Kd (e - z) / Tf            derivative through a first-order filter
//   dz/dt = (e - z) / Tf            z: the filtered error, starting at 0
//   dI/dt = Ki e                    while y = u, and with anti-windup:
//     clamping          0 while the output is at a limit and Ki e drives it
//                       further out (eased in over the last Tc = Ti / 1000
//                       before the limit; 1 ms without Kp)
//     back_calculation  Ki e + (y - u) / Tt
// States: I of every element (with Ki != 0), then z of every element (with
// Kd != 0). The output depends on the input directly through Kp and Kd.
class Pid : public Wired {
public:
    enum class AntiWindup { Clamping, BackCalculation, None };
    struct Gains {
        // The time constants start at harmless non-zero values, as they are divisors; make_pid()
        // replaces those that the chosen actions use. Without Kp the 1 ms of tc stays.
        double kp = 0, ki = 0, kd = 0, tf = 1, tt = 1, tc = 1e-3, u_min = -INF, u_max = INF;
        AntiWindup anti_windup = AntiWindup::Clamping;
    };
    Pid(std::string name, const SimClock &c, std::string where, Gains g, std::vector<double> initial)
        : Wired(std::move(name), c, std::move(where)), g_(g), initial_(std::move(initial)) {}
    std::string type() const override { return "pid"; }
    BlockKind kind() const override { return BlockKind::Pid; }
    void configure(const std::vector<std::size_t> &wired) override
    {
        // With integral action alone the output is just the limited state, so the input does not
        // act on it directly. Kp or Kd makes it do so.
        n_ = size_ports(wired, 1, g_.kp != 0 || g_.kd != 0);
        fit(initial_, n_, "initial", where_);
        // With two elements and both Ki and Kd, x holds I0, I1, z0, z1; with one of the two
        // actions it holds two entries; with Kp alone it is empty.
        x.assign(n_ * ((integral() ? 1 : 0) + (derivative() ? 1 : 0)), 0.0);
        dx.assign(x.size(), 0.0);
        // Comes after `initial` is fitted and x is sized, since it copies one value per element
        // into x.
        initialize_conditions();
        // Shows a start value within the limits until outputs() computes the real one.
        for (std::size_t i = 0; i < n_; ++i) outputs_[0][i] = limited(initial_[i], g_.u_min, g_.u_max);
    }
    void initialize_conditions() override
    {
        // Clears the filtered error along with the rest, then puts the integral at its start
        // value. As z starts at 0, an error present at the start acts on the derivative part at
        // once.
        std::fill(x.begin(), x.end(), 0.0);
        if (integral()) std::copy(initial_.begin(), initial_.end(), x.begin());
    }
    void outputs() override
    {
        for (std::size_t i = 0; i < n_; ++i) outputs_[0][i] = limited(unlimited(i, in(0, i)), g_.u_min, g_.u_max);
    }
    // A purely proportional controller has no states and gives the solver nothing to integrate.
    bool has_derivatives() const override { return !x.empty(); }
    void derivatives() override
    {
        for (std::size_t i = 0; i < n_; ++i) {
            const double e = in(0, i);
            if (integral()) {
                // The output is worked out again from the present state and input rather than read
                // from the port: anti-windup needs u before the limits, which the port does not
                // hold.
                const double u = unlimited(i, e);
                const double y = limited(u, g_.u_min, g_.u_max);
                const double drive = g_.ki * e;
                double dI = drive;
                if (g_.anti_windup == AntiWindup::Clamping) {
                    // Integration stops at a limit while the error drives
                    // further out. Eased over the last Tc before the limit,
                    // so that the rate stays continuous in the state (an
                    // abrupt stop makes the solver's Newton iteration fail
                    // on the edge): the output reaches the limit as
                    // exp(-t / Tc), then the integral holds.
                    if (drive > 0) dI = std::min(drive, std::max(0.0, (g_.u_max - u) / g_.tc));
                    // The mirror case at the lower limit. With u_min = 0, u = 0.002, Tc = 0.001
                    // and a drive of -5, the bound is -2, so dI = -2; at or below the limit it is
                    // 0. A drive back towards the range is not slowed, and an infinite limit
                    // leaves the drive whole.
                    if (drive < 0) dI = std::max(drive, std::min(0.0, (g_.u_min - u) / g_.tc));
                } else if (g_.anti_windup == AntiWindup::BackCalculation) {
                    // Within the limits y = u and the extra term vanishes. With u = 12, u_max = 10
                    // and Tt = 0.5 it adds -2 / 0.5 = -4, pulling the integral back until the
                    // output nears the limit.
                    dI = drive + (y - u) / g_.tt;
                }
                dx[i] = dI;
            }
            // The filter follows the error whether or not the output is limited; anti-windup acts
            // on the integral alone.
            if (derivative()) dx[filter(i)] = (e - x[filter(i)]) / g_.tf;
        }
    }

private:
    bool integral() const { return g_.ki != 0; }
    bool derivative() const { return g_.kd != 0; }
    // The z entries come after the integrals if there are any. For two elements, z1 is at 3 with
    // integral action and at 1 without.
    std::size_t filter(std::size_t i) const { return (integral() ? n_ : 0) + i; }
    // Kp e + I + D before the limits; without integral action, I is the
    // fixed "initial".
    double unlimited(std::size_t i, double e) const
    {
        const double P = g_.kp * e;
        // Without integral action x[i] is either missing or a filter state, so it must not be read
        // as the integral. The derivative term below needs its own test for the same reason.
        const double I = integral() ? x[i] : initial_[i];
        const double D = derivative() ? g_.kd * (e - x[filter(i)]) / g_.tf : 0.0;
        return P + I + D;
    }

    Gains g_;
    std::vector<double> initial_;
    std::size_t n_ = 0;
};

// Sources: functions of time, one element per value of their lists.
class TimeFunction : public Block {
public:
    enum class Kind { Ramp, Sine, Clock };
    // Ramp: a = initial, b = slope, c = start time. Sine: a = bias,
    // b = amplitude, c = frequency (Hz), d = phase (rad).
    TimeFunction(std::string name, const SimClock &clock, Kind kind, std::vector<std::vector<double>> p)
        : Block(std::move(name), clock), kind_(kind), p_(std::move(p)) {}
    std::string type() const override { return kind_ == Kind::Ramp ? "ramp" : kind_ == Kind::Sine ? "sine" : "clock"; }
    BlockKind kind() const override
    {
        return kind_ == Kind::Ramp ? BlockKind::Ramp : kind_ == Kind::Sine ? BlockKind::Sine : BlockKind::Clock;
    }
    void configure(const std::vector<std::size_t> &) override
    {
        // The longest list sets the width. The clock has no lists and so gets one element.
        std::size_t n = 1;
        for (const auto &v : p_) n = std::max(n, v.size());
        outputs_.assign(1, std::vector<double>(n, 0.0));
    }
    void outputs() override
    {
        const double t = time();
        auto &y = outputs_[0];
        for (std::size_t i = 0; i < y.size(); ++i) {
            switch (kind_) {
            // Flat at the initial value until the start time. Initial 1, slope 2 and start 3 give
            // 1 at t = 2, and 1 + 2 * 2 = 5 at t = 5.
            case Kind::Ramp: y[i] = p(0, i) + p(1, i) * std::max(0.0, t - p(2, i)); break;
            // Bias 1, amplitude 2, frequency 0.25 Hz and phase 0 give 1 + 2 sin(pi / 2) = 3 at t =
            // 1.
            case Kind::Sine: y[i] = p(0, i) + p(1, i) * std::sin(2.0 * PI * p(2, i) * t + p(3, i)); break;
            case Kind::Clock: y[i] = t; break;
            }
        }
    }

private:
    // Value i of list k, with a single value serving every element. Longer lists must reach the
    // full width, which same_lengths() makes sure of before a ramp or sine is built.
    double p(std::size_t k, std::size_t i) const { return p_[k].size() == 1 ? p_[k][0] : p_[k][i]; }
    Kind kind_;
    std::vector<std::vector<double>> p_;
};

// The signs of a sum or the operations of a product: a non-empty string of
// the characters in `allowed`.
std::string operations(const json &desc, const char *key, const std::string &where, const std::string &allowed,
                       const std::string &fallback)
{
    auto it = desc.find(key);
    if (it == desc.end()) {
        // An empty fallback marks the key as required, as for a sum. A product passes \"**\" and
        // so multiplies two inputs when nothing is given.
        if (fallback.empty()) fail(where, "needs the key " + in_quotes(key) + " (a string such as \"+-\", one sign per input port)");
        return fallback;
    }
    const std::string what = "\"" + std::string(key) + "\" must be a string of " + (allowed == "+-" ? "'+' and '-'" : "'*' and '/'") +
                             ", one per input port";
    if (!it->is_string()) fail(where, what + ", not " + params::shown(*it));
    const std::string s = it->get<std::string>();
    // An empty string would mean a block without inputs, so it is refused along with foreign
    // characters: \"+*\" fails for a sum.
    if (s.empty() || s.find_first_not_of(allowed) != std::string::npos) fail(where, what + ", not " + in_quotes(s));
    return s;
}

// Lists of the values of a source, each one value or one per element, all
// of the same length where longer than one.
void same_lengths(const std::vector<std::pair<const char *, const std::vector<double> *>> &lists, const std::string &where)
{
    // Notes the longest list so that the message can name it. Lengths 1, 3, 3 pass; with initial
    // 1, slope 3 and start_time 2, the message sets start_time against slope.
    std::size_t n = 1;
    const char *longest = nullptr;
    for (const auto &[key, v] : lists)
        if (v->size() > n) {
            n = v->size();
            longest = key;
        }
    for (const auto &[key, v] : lists)
        if (v->size() != 1 && v->size() != n)
            fail(where, "\"" + std::string(key) + "\" has " + plural(v->size(), "value") + " and \"" + longest + "\" " +
                            std::to_string(n) + " (give one value for all elements, or the same number)");
}

std::unique_ptr<Block> make_pid(const std::string &name, const SimClock &clock, const json &desc, const std::string &where)
{
    using params::number;
    // Unknown keys are refused before values are read, so a misspelt name is reported instead of
    // quietly leaving its default.
    params::check_keys(desc, where, {"type", "inputs", "Kp", "Ki", "Ti", "Kd", "Td", "Tf", "u_min", "u_max", "anti_windup",
                                     "Tt", "initial"});
    Pid::Gains g;
    g.kp = number(desc, "Kp", where, 0.0);
    // Ki and Ti are two ways to give one gain, as are Kd and Td. Pairs are refused, since there is
    // no rule for which would win.
    if (desc.contains("Ki") && desc.contains("Ti")) fail(where, "give \"Ki\" or \"Ti\" (Ki = Kp / Ti), not both");
    if (desc.contains("Kd") && desc.contains("Td")) fail(where, "give \"Kd\" or \"Td\" (Kd = Kp Td), not both");
    if (desc.contains("Ti")) {
        const double ti = number(desc, "Ti", where, 0.0, Range::Positive, "s");
        if (g.kp == 0) fail(where, "\"Ti\" " + format_number(ti) + " needs a non-zero \"Kp\" (Ki = Kp / Ti); give \"Ki\" for integral action alone");
        // Kp = 2 and Ti = 4 s give Ki = 0.5. Ti is above zero by its range, and a zero Kp was
        // refused just before, as it would cancel the integral action asked for.
        g.ki = g.kp / ti;
    } else {
        g.ki = number(desc, "Ki", where, 0.0, Range::Any, "1/s");
    }
    const bool td_given = desc.contains("Td");
    if (td_given) {
        const double td = number(desc, "Td", where, 0.0, Range::NonNegative, "s");
        // Td = 0 is allowed without Kp, because it just means no derivative action. Kp = 2 and Td
        // = 0.5 s give Kd = 1.
        if (td > 0 && g.kp == 0) fail(where, "\"Td\" " + format_number(td) + " needs a non-zero \"Kp\" (Kd = Kp Td); give \"Kd\" for derivative action alone");
        g.kd = g.kp * td;
    } else {
        g.kd = number(desc, "Kd", where, 0.0, Range::Any, "s");
    }
    // Tested after Ti and Td are converted, so it sees the gains as they will act.
    if (g.kp == 0 && g.ki == 0 && g.kd == 0)
        fail(where, "a pid needs at least one non-zero action: \"Kp\", \"Ki\" (or \"Ti\"), \"Kd\" (or \"Td\")");
    if (desc.contains("Tf")) {
        g.tf = number(desc, "Tf", where, 0.0, Range::Positive, "s");
    } else if (g.kd != 0) {
        // A tenth of the derivative time, the usual filter.
        if (g.kp == 0) fail(where, "derivative action without \"Kp\" needs the filter time constant \"Tf\" (s)");
        // Kp = 2 and Kd = 1 give a derivative time of 0.5 s and Tf = 0.05 s. The absolute value
        // keeps Tf positive when the gains differ in sign.
        g.tf = std::fabs(g.kd / g.kp) / 10.0;
    }
    g.u_min = number(desc, "u_min", where, -INF);
    g.u_max = number(desc, "u_max", where, INF);
    // Equal limits are refused here, unlike in a saturation, and the negated test also refuses
    // NaN.
    if (!(g.u_min < g.u_max))
        fail(where, "\"u_min\" " + format_number(g.u_min) + " must be below \"u_max\" " + format_number(g.u_max));
    const std::string aw = params::choice(desc, "anti_windup", where, {"clamping", "back_calculation", "none"}, "clamping");
    g.anti_windup = aw == "clamping" ? Pid::AntiWindup::Clamping
                    : aw == "back_calculation" ? Pid::AntiWindup::BackCalculation
                                               : Pid::AntiWindup::None;
    // Kp = 2 and Ki = 0.5 give Ti = 4 s and Tc = 0.004 s. Clamping divides by it, so it must stay
    // positive, hence the absolute value.
    if (g.kp != 0 && g.ki != 0) g.tc = std::fabs(g.kp / g.ki) / 1000.0;
    if (desc.contains("Tt")) {
        // Refused with the other methods, where it would have no effect and the user might think
        // it had.
        if (g.anti_windup != Pid::AntiWindup::BackCalculation)
            fail(where, "\"Tt\" is the tracking time of \"anti_windup\": \"back_calculation\"; this pid's anti-windup is " +
                            in_quotes(aw));
        g.tt = number(desc, "Tt", where, 0.0, Range::Positive, "s");
    } else if (g.anti_windup == Pid::AntiWindup::BackCalculation && g.ki != 0) {
        // Tt = Ti for a PI, sqrt(Ti Td) with derivative action.
        if (g.kp == 0) fail(where, "back-calculation without \"Kp\" needs the tracking time \"Tt\" (s)");
        // Kp = 2, Ki = 0.5 and Kd = 2 give Ti = 4 and Td = 1, so Tt = 2 s; without Kd, Tt = 4 s.
        const double ti = std::fabs(g.kp / g.ki), td = std::fabs(g.kd / g.kp);
        g.tt = td > 0 ? std::sqrt(ti * td) : ti;
    }
    // `initial` may still be one value or a list: the number of elements is unknown until
    // configure() fits it to the wiring.
    return std::make_unique<Pid>(name, clock, where, g, params::values(desc, "initial", where, 0.0));
}

std::unique_ptr<Block> make_lookup(const std::string &name, const SimClock &clock, const json &desc, const std::string &where)
{
    params::check_keys(desc, where, {"type", "inputs", "x", "y", "outside"});
    // Asks for a real list, since params::values() alone would also take a bare number, which
    // makes no table.
    const auto table = [&](const char *key) {
        const json &v = params::required(desc, key, where);
        if (!v.is_array()) fail(where, "\"" + std::string(key) + "\" must be a list of numbers, not " + params::shown(v));
        return params::values(desc, key, where, 0.0);
    };
    std::vector<double> x = table("x"), y = table("y");
    // Two points make the one segment that Lookup::at() needs at the least.
    if (x.size() < 2) fail(where, "\"x\" needs at least two points, not " + std::to_string(x.size()));
    if (y.size() != x.size())
        fail(where, "\"y\" has " + plural(y.size(), "value") + " for " + plural(x.size(), "point") + " of \"x\"");
    // The search in the table needs sorted points and the interpolation divides by their distance,
    // so repeated x values are refused: 0, 1, 1 fails at x[2].
    for (std::size_t k = 1; k < x.size(); ++k)
        if (!(x[k] > x[k - 1]))
            fail(where, "\"x\" must increase strictly: x[" + std::to_string(k) + "] = " + format_number(x[k]) +
                            " follows " + format_number(x[k - 1]));
    const bool extrapolate = params::choice(desc, "outside", where, {"clamp", "extrapolate"}, "clamp") == "extrapolate";
    return std::make_unique<Lookup>(name, clock, where, std::move(x), std::move(y), extrapolate);
}

} // namespace

bool is_signal_block_type(const std::string &type)
{
    // The same names appear in signal_block_types() and as branches of make_signal_block(); a new
    // type has to be added in the three places.
    for (const char *t : {"gain", "sum", "product", "saturation", "lookup", "lag", "pid", "ramp", "sine", "clock"})
        if (type == t) return true;
    return false;
}

const char *signal_block_types() { return "gain, sum, product, saturation, lookup, lag, pid, ramp, sine, clock"; }

std::unique_ptr<Block> make_signal_block(const std::string &type, const std::string &name, const SimClock &clock,
                                         const json &desc, const std::string &where)
{
    using params::check_keys;
    using params::values;
    // Each branch names the keys its type accepts. The sources leave out \"inputs\", so wiring
    // something to them is refused as an unknown key.
    if (type == "gain") {
        check_keys(desc, where, {"type", "inputs", "gain"});
        params::required(desc, "gain", where);
        return std::make_unique<Gain>(name, clock, where, values(desc, "gain", where, 1.0));
    }
    if (type == "sum" || type == "product") {
        const bool product = type == "product";
        const char *key = product ? "ops" : "signs";
        check_keys(desc, where, {"type", "inputs", key});
        return std::make_unique<Combine>(name, clock, where, product,
                                         operations(desc, key, where, product ? "*/" : "+-", product ? "**" : ""));
    }
    if (type == "saturation") {
        check_keys(desc, where, {"type", "inputs", "lower", "upper"});
        // One limit is enough, and the missing one becomes infinite. With neither, the block would
        // do nothing, so that is refused.
        if (!desc.contains("lower") && !desc.contains("upper")) fail(where, "needs \"lower\", \"upper\" or both");
        return std::make_unique<Saturation>(name, clock, where, values(desc, "lower", where, -INF),
                                            values(desc, "upper", where, INF));
    }
    if (type == "lookup") return make_lookup(name, clock, desc, where);
    if (type == "lag") {
        check_keys(desc, where, {"type", "inputs", "T", "K", "initial"});
        params::required(desc, "T", where);
        // T must be above zero because Lag::derivatives() divides by it. K defaults to 1, so the
        // output then settles at the input.
        return std::make_unique<Lag>(name, clock, where, values(desc, "T", where, 0.0, Range::Positive, "s"),
                                     values(desc, "K", where, 1.0), values(desc, "initial", where, 0.0));
    }
    if (type == "pid") return make_pid(name, clock, desc, where);
    if (type == "ramp") {
        check_keys(desc, where, {"type", "slope", "start_time", "initial"});
        params::required(desc, "slope", where);
        // The order of the lists is what TimeFunction reads by number: 0 initial, 1 slope, 2 start
        // time.
        std::vector<std::vector<double>> p{values(desc, "initial", where, 0.0), values(desc, "slope", where, 0.0),
                                           values(desc, "start_time", where, 0.0)};
        // Checked here because a source has no wiring to fit its lists to: they must agree among
        // themselves.
        same_lengths({{"initial", &p[0]}, {"slope", &p[1]}, {"start_time", &p[2]}}, where);
        return std::make_unique<TimeFunction>(name, clock, TimeFunction::Kind::Ramp, std::move(p));
    }
    if (type == "sine") {
        check_keys(desc, where, {"type", "bias", "amplitude", "frequency", "phase"});
        params::required(desc, "frequency", where);
        // Again in the order TimeFunction reads: bias, amplitude, frequency, phase. Just the
        // frequency must be given; the others default to a plain sine of amplitude 1 around 0.
        std::vector<std::vector<double>> p{values(desc, "bias", where, 0.0), values(desc, "amplitude", where, 1.0),
                                           values(desc, "frequency", where, 0.0, Range::NonNegative, "Hz"),
                                           values(desc, "phase", where, 0.0, Range::Any, "rad")};
        same_lengths({{"bias", &p[0]}, {"amplitude", &p[1]}, {"frequency", &p[2]}, {"phase", &p[3]}}, where);
        return std::make_unique<TimeFunction>(name, clock, TimeFunction::Kind::Sine, std::move(p));
    }
    if (type == "clock") {
        check_keys(desc, where, {"type"});
        return std::make_unique<TimeFunction>(name, clock, TimeFunction::Kind::Clock, std::vector<std::vector<double>>{});
    }
    // Reached when no branch above matched, including for a name that is_signal_block_type() lists
    // without a branch here.
    fail(where, "unknown signal block type " + in_quotes(type));
}

} // namespace kv
