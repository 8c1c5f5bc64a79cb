#include "simulation.hpp"

#include <chrono>
#include <cmath>

#include "error.hpp"

namespace kv {

namespace {

// Two times closer than this fraction of the output interval are one time.
constexpr double GRID_MATCH = 1e-9;

// Equal values, NaN equal to NaN: a block that leaves a NaN state alone
// has not changed it.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::string plural(std::size_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

} // namespace

Simulation::Simulation(const Model &model, PluginLoader &plugins) : model_(model)
{
    const SolverSpec &s = model_.solver;
    clock_.t = clock_.t_start = s.start_time;
    clock_.t_final = s.stop_time;
    diagram_ = std::make_unique<Diagram>(model_, plugins, clock_);

    std::size_t n = 0;
    for (const auto &b : diagram_->blocks()) {
        if (b->x.empty()) continue;
        slices_.push_back({b.get(), n});
        n += b->x.size();
    }
    x_.assign(n, 0.0);
    dx_.assign(n, 0.0);
    for (Block *b : diagram_->order()) {
        if (!b->x.empty()) state_blocks_.push_back(b);
        if (!b->delays_signal()) event_outputs_.push_back(b);
        if (b->has_update() && !b->delays_signal() && !(b->x.empty() && b->xd.empty())) watched_.push_back(b);
    }
    derivative_inputs_ = diagram_->upstream_of(state_blocks_);

    method_ = n == 0 ? "none" : s.method == "auto" ? "cvode" : s.method;
    if (s.atol.size() > 1 && s.atol.size() != n)
        throw ModelError(model_.path + ": solver.atol has " + plural(s.atol.size(), "tolerance") + "; the model has " +
                         plural(n, "continuous state") + (n ? " (" + state_owners() + ")" : std::string()) +
                         ": give one tolerance for all, or one per state in this order");

    const double span = s.stop_time - s.start_time;
    last_output_ = static_cast<long long>(std::floor(span / s.output_interval + GRID_MATCH));
    if (std::fabs(s.start_time + static_cast<double>(last_output_) * s.output_interval - s.stop_time) >
        GRID_MATCH * s.output_interval)
        ++last_output_; // the stop time ends a shorter last interval
}

Simulation::~Simulation() = default;

double Simulation::output_time(long long k) const
{
    const SolverSpec &s = model_.solver;
    return k >= last_output_ ? s.stop_time : s.start_time + static_cast<double>(k) * s.output_interval;
}

std::string Simulation::state_owners() const
{
    std::string out;
    for (const auto &[b, offset] : slices_)
        out += (out.empty() ? "" : ", ") + b->label() + " " + plural(b->x.size(), "state") + " from index " +
               std::to_string(offset);
    return out;
}

std::vector<double> Simulation::absolute_tolerances() const
{
    // By default each state gets rtol times its nominal size, taken as its
    // initial magnitude (1 for a state that starts at 0): a pressure of
    // 1e6 Pa and a length fraction of 0.1 each get a tolerance of their own
    // scale.
    const SolverSpec &s = model_.solver;
    std::vector<double> atol(x_.size());
    for (std::size_t i = 0; i < x_.size(); ++i) {
        if (s.atol.size() == x_.size()) atol[i] = s.atol[i];
        else if (s.atol.size() == 1) atol[i] = s.atol[0];
        else atol[i] = s.rtol * (x_[i] != 0.0 && std::isfinite(x_[i]) ? std::fabs(x_[i]) : 1.0);
    }
    return atol;
}

// ---- the blocks' states ---------------------------------------------------

void Simulation::scatter_states(const double *x)
{
    for (const auto &[b, offset] : slices_)
        for (std::size_t i = 0; i < b->x.size(); ++i) b->x[i] = x[offset + i];
}

bool Simulation::gather_states()
{
    bool changed = false;
    for (const auto &[b, offset] : slices_) {
        for (std::size_t i = 0; i < b->x.size(); ++i) {
            changed = changed || !same(x_[offset + i], b->x[i]);
            x_[offset + i] = b->x[i];
        }
    }
    return changed;
}

void Simulation::gather_derivatives(double *dxdt) const
{
    for (const auto &[b, offset] : slices_)
        for (std::size_t i = 0; i < b->dx.size(); ++i) dxdt[offset + i] = b->dx[i];
}

std::optional<Simulation::NonFinite> Simulation::find_non_finite(double t) const
{
    for (const auto &[b, offset] : slices_)
        for (std::size_t i = 0; i < b->dx.size(); ++i)
            if (!std::isfinite(b->dx[i])) return NonFinite{b, i, b->dx[i], t};
    return std::nullopt;
}

// ---- block calls ------------------------------------------------------------

void Simulation::outputs_of(const std::vector<Block *> &blocks)
{
    for (Block *b : blocks) {
        ++b->calls.outputs;
        b->outputs();
    }
}

void Simulation::derivatives_of_state_blocks()
{
    for (Block *b : state_blocks_) {
        if (!b->has_derivatives()) continue;
        ++b->calls.derivatives;
        b->derivatives();
    }
}

bool Simulation::derivatives(double t, const double *x, double *dxdt)
{
    clock_.t = t;
    clock_.major_step = false;
    scatter_states(x);
    outputs_of(derivative_inputs_);
    derivatives_of_state_blocks();
    ++stats_.rhs_evaluations;
    gather_derivatives(dxdt);
    if (auto nf = find_non_finite(t)) {
        if (!non_finite_) non_finite_ = nf;
        return false;
    }
    return true;
}

// ---- failures ---------------------------------------------------------------

void Simulation::fail_non_finite(const NonFinite &nf, const std::string &where) const
{
    throw RunError(nf.block->label() + " gave a non-finite derivative at t = " + format_number(nf.t) +
                   " s: dx/dt of its state " + std::to_string(nf.index) + " is " + format_number(nf.value) + where +
                   ". Continuous states: " + state_owners());
}

void Simulation::fail_solver(const SolverFailure &f, const char *solver) const
{
    const std::string at = "; the solver " + std::string(solver) + " stopped at t = " + format_number(f.t) +
                           " s, last step size " + format_number(f.last_step) + " s: " + f.what();
    if (non_finite_) fail_non_finite(*non_finite_, at);
    throw RunError("the solver " + std::string(solver) + " failed at t = " + format_number(f.t) +
                   " s, last step size " + format_number(f.last_step) + " s: " + f.what() +
                   ". Continuous states: " + state_owners());
}

// ---- the run ----------------------------------------------------------------

bool Simulation::major_step(double t, bool on_grid, bool last, Recorder &recorder, Integrator *integrator, bool first)
{
    clock_.t = t;
    clock_.major_step = true;
    non_finite_.reset();
    scatter_states(x_.data());
    try {
        outputs_of(diagram_->order());
    } catch (const RunError &e) {
        // Refused before the first row: the model cannot be run at all.
        if (first) throw ModelError(e.what());
        throw;
    }
    recorder.sample();

    before_update_.clear();
    for (const Block *b : watched_) {
        before_update_.insert(before_update_.end(), b->x.begin(), b->x.end());
        before_update_.insert(before_update_.end(), b->xd.begin(), b->xd.end());
    }
    try {
        for (Block *b : diagram_->order()) {
            if (!b->has_update()) continue;
            ++b->calls.updates;
            b->update();
        }
    } catch (const RunError &) {
        // The outputs of t were computed: their row stays in the results.
        if (on_grid) recorder.write_sample(t);
        throw;
    }
    bool event = false;
    const double *before = before_update_.data();
    for (const Block *b : watched_) {
        for (double v : b->x)
            if (!same(*before++, v)) event = true;
        for (double v : b->xd)
            if (!same(*before++, v)) event = true;
    }

    const Block *stopper = nullptr;
    for (const Block *b : diagram_->order())
        if (b->stop_requested()) {
            stopper = b;
            break;
        }
    if (on_grid || event || stopper) recorder.write_sample(t);
    if (event) {
        ++stats_.events;
        outputs_of(event_outputs_);
        recorder.row(t);
    }
    ++stats_.major_steps;
    stats_.t_end = t;
    if (progress_) progress_(t);
    if (stopper) {
        stats_.stopped_by = stopper->label();
        return true;
    }
    if (!integrator) return last;

    bool changed = gather_states() || event;
    if (last) return true;
    derivatives_of_state_blocks();
    ++stats_.major_derivatives;
    if (auto nf = find_non_finite(t)) fail_non_finite(*nf, " at the major step");
    changed = gather_states() || changed;
    gather_derivatives(dx_.data());
    try {
        if (first || changed) integrator->restart(t, x_);
    } catch (const SolverFailure &f) {
        fail_solver(f, integrator->name());
    }
    if (!first && changed) ++stats_.restarts;
    return false;
}

namespace {

// mdlTerminate of every block, however the run ends.
struct Terminator {
    const Diagram &d;
    ~Terminator()
    {
        for (Block *b : d.order()) {
            try {
                b->terminate();
            } catch (const std::exception &) {
                // a failing terminate must not hide the run's own error
            }
        }
    }
};

} // namespace

std::unique_ptr<Integrator> Simulation::prepare()
{
    const SolverSpec &s = model_.solver;
    clock_.t = s.start_time;
    clock_.major_step = true;
    for (Block *b : diagram_->order()) b->start();
    for (Block *b : diagram_->order()) b->initialize_conditions();
    gather_states();

    // Without continuous states the major steps are a fixed grid of "step"
    // seconds (merged with the output times): Euler over no states walks it.
    IntegratorSettings settings;
    settings.t_start = s.start_time;
    settings.t_stop = s.stop_time;
    settings.step = s.step;
    settings.rtol = s.rtol;
    settings.atol = absolute_tolerances();
    settings.max_step = s.max_step;
    settings.initial_step = s.initial_step;
    try {
        return make_integrator(method_ == "none" ? "euler" : method_, *this, settings);
    } catch (const std::invalid_argument &e) {
        throw ModelError(model_.path + ": solver: " + e.what());
    } catch (const SolverFailure &e) {
        throw ModelError(model_.path + ": solver: " + e.what());
    } catch (const std::runtime_error &e) {
        throw RunError(std::string("cannot set up the solver: ") + e.what());
    }
}

void Simulation::check()
{
    Terminator terminator{*diagram_};
    prepare();
    clock_.t = model_.solver.start_time;
    clock_.major_step = true;
    scatter_states(x_.data());
    try {
        outputs_of(diagram_->order());
    } catch (const RunError &e) {
        throw ModelError(e.what());
    }
}

RunStats Simulation::run(Recorder &recorder)
{
    const auto wall0 = std::chrono::steady_clock::now();
    stats_ = RunStats{};
    const SolverSpec &s = model_.solver;

    Terminator terminator{*diagram_};
    struct WallTime { // also when the run fails
        RunStats &stats;
        std::chrono::steady_clock::time_point t0;
        ~WallTime() { stats.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
    } wall_time{stats_, wall0};

    std::unique_ptr<Integrator> integrator = prepare();
    stats_.method = method_ == "none" ? "fixed major steps" : integrator->name();
    Integrator *const solver = method_ == "none" ? nullptr : integrator.get();
    if (!solver) integrator->restart(s.start_time, x_);

    recorder.header();
    double t = s.start_time;
    long long k = 0; // the last output time reached
    bool on_grid = true, first = true;
    for (;;) {
        const bool last = k >= last_output_ && on_grid;
        if (major_step(t, on_grid, last, recorder, solver, first)) break;
        first = false;
        const double t_limit = output_time(k + 1);
        try {
            t = integrator->step(t_limit, dx_, x_);
        } catch (const SolverFailure &f) {
            fail_solver(f, integrator->name());
        }
        on_grid = t >= t_limit;
        if (on_grid) {
            t = t_limit;
            ++k;
        }
    }
    stats_.jacobian_evaluations = integrator->jacobian_evaluations();
    stats_.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return stats_;
}

} // namespace kv
