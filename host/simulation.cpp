/*
 * Runs a block diagram over time by alternating major steps, at which each block's outputs,
 * updates and derivatives are settled, with integrator steps between them. The constructor lays
 * the blocks' continuous states end to end in one vector and plans which blocks run in which
 * situation. A run goes begin(), then advance_to() one or more times, then end(). Inside
 * advance_to() a major step is split into major_outputs() and major_rest(), so that a caller can
 * stop between them and refresh the outputs. The integrator calls back into derivatives(), which
 * overwrites the states held in the blocks, so x_ is the accepted copy and is scattered back
 * before major outputs.
 */
#include "simulation.hpp"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "error.hpp"
#include "grid.hpp"

namespace kv {

namespace {

// Algebraic loops are solved to this fraction of the solver's relative
// tolerance, so that their error stays below what the solver controls; at
// the default rtol that is 2.5e-7, above the 1e-7 to which the blocks' own
// searches settle from one call to the next.
constexpr double LOOP_TOLERANCE = 0.25;

// Equal values, NaN equal to NaN: a block that leaves a NaN state alone
// has not changed it.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::string plural(std::size_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

} // namespace

Simulation::Simulation(const Model &model, PluginLoader &plugins) : model_(model)
{
    const SolverSpec &s = model_.solver;
    clock_.t = clock_.t_start = clock_.t_from = s.start_time;
    clock_.t_final = s.stop_time;
    diagram_ = std::make_unique<Diagram>(model_, plugins, clock_);

    // Offsets follow model order and skip blocks without continuous states: blocks with 2, 0 and 3
    // states give slices at 0 and 2, and n = 5. The order of solver.atol and of the indices in
    // error messages rests on this layout.
    std::size_t n = 0;
    for (const auto &b : diagram_->blocks()) {
        if (b->x.empty()) continue;
        slices_.push_back({b.get(), n});
        n += b->x.size();
    }
    x_.assign(n, 0.0);
    dx_.assign(n, 0.0);
    std::vector<Block *> event_outputs;
    // These lists follow execution order, unlike slices_, so that running through them respects
    // the dependencies between blocks.
    for (Block *b : diagram_->order()) {
        if (!b->x.empty()) state_blocks_.push_back(b);
        if (!b->delays_signal()) event_outputs.push_back(b);
        // Only a block that has an update, is not a memory block and owns some state can raise an
        // event, so only such blocks pay for the comparison before and after the updates.
        if (b->has_update() && !b->delays_signal() && !(b->x.empty() && b->xd.empty())) watched_.push_back(b);
    }
    all_outputs_ = plan(diagram_->order());
    event_outputs_ = plan(event_outputs);
    // The blocks upstream of the state blocks are all that the integrator's trial evaluations
    // need; the rest wait for the next major step.
    derivative_inputs_ = plan(diagram_->upstream_of(state_blocks_));

    method_ = n == 0 ? "none" : s.method == "auto" ? "cvode" : s.method;
    if (s.atol.size() > 1 && s.atol.size() != n)
        throw ModelError(model_.path + ": solver.atol has " + plural(s.atol.size(), "tolerance") + "; the model has " +
                         plural(n, "continuous state") + (n ? " (" + state_owners() + ")" : std::string()) +
                         ": give one tolerance for all, or one per state in this order");

    const double span = s.stop_time - s.start_time;
    // GRID_MATCH keeps rounding from losing an interval: 0.3 / 0.1 comes out just below 3 in
    // floating point and would floor to 2. With a span of 1 and an interval of 0.3 the floor is 3,
    // which ends at 0.9, so the test below raises it to 4.
    last_output_ = static_cast<long long>(std::floor(span / s.output_interval + GRID_MATCH));
    if (std::fabs(s.start_time + static_cast<double>(last_output_) * s.output_interval - s.stop_time) >
        GRID_MATCH * s.output_interval)
        ++last_output_; // the stop time ends a shorter last interval
}

Simulation::~Simulation() { end(); }

// Each time is computed from k rather than by adding intervals, so rounding does not build up.
// From last_output_ on, the exact stop time is returned, also for a k beyond the end, as
// advance_to() may ask for k_ + 1.
double Simulation::output_time(long long k) const
{
    const SolverSpec &s = model_.solver;
    return k >= last_output_ ? s.stop_time : s.start_time + static_cast<double>(k) * s.output_interval;
}

std::string Simulation::state_owners() const
{
    std::string out;
    // Two blocks A and B with 2 and 1 states read "A 2 states from index 0, B 1 state from index
    // 2", with the blocks' labels in place of the letters.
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
        // A full list is taken state by state, and a single value serves them all. Otherwise, with
        // rtol 1e-6, a state starting at 1e6 gets 1, one at 0.1 gets 1e-7, and one at 0 or at a
        // non-finite value gets 1e-6.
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

// The copy is made whether or not anything changed; the result only tells major_rest() whether the
// solver's history still fits the states.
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

std::vector<Simulation::Step> Simulation::plan(const std::vector<Block *> &blocks) const
{
    // The blocks of a loop stand side by side in execution order, and a
    // list that holds one of them holds them all (each reaches every
    // other through direct feedthrough).
    std::vector<Step> out;
    // Comparing with the last step alone is enough because loop members are adjacent: A, L1, L2, B
    // with L1 and L2 in one loop become A, the loop, B.
    for (Block *b : blocks) {
        AlgebraicLoop *loop = diagram_->loop_of(b);
        if (!loop) out.push_back({b, nullptr});
        else if (out.empty() || out.back().loop != loop) out.push_back({nullptr, loop});
    }
    return out;
}

double Simulation::loop_tolerance() const { return LOOP_TOLERANCE * model_.solver.rtol; }

void Simulation::outputs_of(const std::vector<Step> &steps)
{
    for (const Step &s : steps) {
        if (s.loop) {
            s.loop->solve(loop_tolerance());
            continue;
        }
        ++s.block->calls.outputs;
        s.block->outputs();
    }
}

void Simulation::count_loops()
{
    // The sums start again from zero because each loop keeps its own running totals; calling this
    // after every stretch therefore counts nothing twice.
    stats_.loop_solves = stats_.loop_evaluations = stats_.loop_jacobians = 0;
    for (const auto &l : diagram_->loops()) {
        stats_.loop_solves += l->stats().solves;
        stats_.loop_evaluations += l->stats().evaluations;
        stats_.loop_jacobians += l->stats().jacobians;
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

// The integrator's callback, at trial times and states that may never be accepted. The blocks'
// states are not gathered afterwards, so x_ keeps the accepted values. False tells the integrator
// that the point gave a non-finite derivative; dxdt has been filled by then all the same.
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
        // The first failure is kept, since a solver may go on to try other points before it gives
        // up; fail_solver() then names this block. major_outputs() clears it.
        if (!non_finite_) non_finite_ = nf;
        return false;
    }
    return true;
}

bool Simulation::feeds_derivatives(const Block *b) const
{
    // Without continuous states there are no derivatives to feed, so no outside change or jump has
    // a solver to restart.
    if (!solver_) return false;
    for (const Step &s : derivative_inputs_) {
        if (s.block == b) return true;
        if (s.loop && std::find(s.loop->blocks().begin(), s.loop->blocks().end(), b) != s.loop->blocks().end())
            return true;
    }
    return false;
}

double Simulation::next_jump(double t) const
{
    // Infinity means no jump ahead and drops out of the minimum that advance_to() takes for its
    // step limit.
    double first = std::numeric_limits<double>::infinity();
    if (!solver_) return first;
    for (const Step &s : derivative_inputs_) {
        if (s.block) first = std::min(first, s.block->next_jump(t));
        if (s.loop)
            for (const Block *b : s.loop->blocks()) first = std::min(first, b->next_jump(t));
    }
    return first;
}

// ---- failures ---------------------------------------------------------------

void Simulation::fail_non_finite(const NonFinite &nf, const std::string &where)
{
    // After the block's own warning (before the second major step, and
    // after a warning at or before that time: at the start).
    if (!std::isnan(nf.block->first_warning_time)) warned_and_failed_ = nf.block;
    // major_steps is already 1 when the derivatives of the first major step are checked, and stays
    // 1 during the integration that follows, so both count as the start. A warning time of NaN,
    // meaning no warning, makes the comparison false.
    if (stats_.major_steps <= 1 && nf.block->first_warning_time <= nf.t) warned_and_failed_at_start_ = nf.block;
    throw RunError(nf.block->label() + " gave a non-finite derivative at t = " + format_number(nf.t) +
                   " s: dx/dt of its state " + std::to_string(nf.index) + " is " + format_number(nf.value) + where +
                   ". Continuous states: " + state_owners());
}

void Simulation::fail_solver(const SolverFailure &f, const char *solver)
{
    const std::string at = "; the solver " + std::string(solver) + " stopped at t = " + format_number(f.t) +
                           " s, last step size " + format_number(f.last_step) + " s: " + f.what();
    // A non-finite derivative recorded since the last major outputs is reported in preference to
    // the solver's own message, which is appended to it. That call does not return.
    if (non_finite_) fail_non_finite(*non_finite_, at);
    throw RunError("the solver " + std::string(solver) + " failed at t = " + format_number(f.t) +
                   " s, last step size " + format_number(f.last_step) + " s: " + f.what() +
                   ". Continuous states: " + state_owners());
}

// ---- the run ----------------------------------------------------------------

void Simulation::major_outputs(double t, bool again)
{
    if (keep_memory_) {
        // The first outputs of a time save what the blocks and loops keep; a refresh at the same
        // time puts it back, so that the earlier outputs leave no trace in the later ones.
        for (Block *b : diagram_->order()) again ? b->restore_memory() : b->save_memory();
        for (const auto &l : diagram_->loops()) again ? l->restore_memory() : l->save_memory();
    }
    clock_.t = t;
    clock_.major_step = true;
    non_finite_.reset();
    // The integrator's last trial evaluation may have left other states in the blocks, so the
    // accepted ones must go back before any output is computed.
    scatter_states(x_.data());
    try {
        outputs_of(all_outputs_);
    } catch (const RunError &e) {
        // Refused before the first row: the model cannot be run at all.
        if (first_) throw ModelError(e.what());
        throw;
    }
    // The values are sampled now, before the updates can change them; major_rest() decides later
    // whether they become a row.
    if (recorder_) recorder_->sample();
}

bool Simulation::major_rest(double t, bool on_grid, bool last, bool first)
{
    clock_.t = t;
    clock_.major_step = true;
    Integrator *const integrator = solver_;

    // The watched states are laid out flat, x then xd for each block in turn. The comparison after
    // the updates walks the same order with one pointer, so the two loops must stay alike.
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
        if (recorder_ && on_grid) recorder_->write_sample(t);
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

    // If several blocks ask to stop, the first in execution order is the one named in the
    // statistics.
    const Block *stopper = nullptr;
    for (const Block *b : diagram_->order())
        if (b->stop_requested()) {
            stopper = b;
            break;
        }
    // Writing waits until here because a row off the grid is wanted only if an update changed a
    // state or a block asked to stop, which is not known before the updates have run.
    if (recorder_ && (on_grid || event || stopper)) recorder_->write_sample(t);
    if (event) {
        ++stats_.events;
        // The updates wrote their new states into the blocks themselves, so these outputs see them
        // without a scatter; x_ catches up at gather_states() below.
        outputs_of(event_outputs_);
        if (recorder_) recorder_->row(t);
    }
    ++stats_.major_steps;
    stats_.t_end = t;
    if (progress_) progress_(t);
    if (stopper) {
        stats_.stopped_by = stopper->label();
        return true;
    }
    if (!integrator) return last;

    // A block's output that jumped here (a step's time, an input set from
    // outside) restarts the solver when the derivatives depend on it.
    bool jumped = jump_reached_;
    jump_reached_ = false;
    // take_outside_change() is asked of every block, even once jumped is true, and before
    // feeds_derivatives().
    for (Block *b : diagram_->order())
        if (b->take_outside_change() && feeds_derivatives(b)) jumped = true;
    // gather_states() must stand first: after a true operand, || would skip it and x_ would miss
    // the states the updates wrote. The same holds for the second gather below.
    bool changed = gather_states() || event || jumped;
    if (last) return true;
    derivatives_of_state_blocks();
    ++stats_.major_derivatives;
    if (auto nf = find_non_finite(t)) fail_non_finite(*nf, " at the major step");
    changed = gather_states() || changed;
    gather_derivatives(dx_.data());
    try {
        // The first major step starts the integrator; later ones restart it only when the states
        // or an input of the derivatives changed abruptly, since its history would no longer
        // apply. Only the later ones count in stats_.restarts.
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
    // Exceptions are caught block by block, so one failing terminate() does not keep the others
    // from theirs. Letting one escape a destructor would end the program.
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

// The order matters: every block is started before any sets its initial conditions, the model's
// own initial states then replace those, and the result is gathered into x_ before
// absolute_tolerances() reads the sizes from it.
std::unique_ptr<Integrator> Simulation::prepare()
{
    const SolverSpec &s = model_.solver;
    clock_.t = s.start_time;
    clock_.major_step = true;
    for (Block *b : diagram_->order()) b->start();
    for (Block *b : diagram_->order()) b->initialize_conditions();
    apply_initial_states();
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
        // Settings the integrator refuses become a ModelError with the model's path; other runtime
        // errors in the set-up become a RunError.
        return make_integrator(method_ == "none" ? "euler" : method_, *this, settings);
    } catch (const std::invalid_argument &e) {
        throw ModelError(model_.path + ": solver: " + e.what());
    } catch (const SolverFailure &e) {
        throw ModelError(model_.path + ": solver: " + e.what());
    } catch (const std::runtime_error &e) {
        throw RunError(std::string("cannot set up the solver: ") + e.what());
    }
}

void Simulation::apply_initial_states()
{
    // A plug-in's "initial_states" replace what its mdlInitializeConditions set.
    for (const BlockSpec &entry : model_.blocks) {
        auto it = entry.desc.find("initial_states");
        if (it == entry.desc.end()) continue;
        Block *b = diagram_->find(entry.name);
        // The list must match the block's number of states exactly, zero included; a shorter one
        // is not filled up.
        if (it->size() != b->x.size())
            throw ModelError(entry.where + ".initial_states: " + b->label() + " has " + plural(b->x.size(), "continuous state") +
                             "; the list gives " + std::to_string(it->size()));
        for (std::size_t i = 0; i < b->x.size(); ++i) b->x[i] = (*it)[i].get<double>();
    }
}

void Simulation::check()
{
    // Declared before prepare(), so that the blocks are terminated even if their start or the
    // solver's set-up throws. The integrator that prepare() returns is discarded.
    Terminator terminator{*diagram_};
    prepare();
    clock_.t = model_.solver.start_time;
    clock_.major_step = true;
    scatter_states(x_.data());
    try {
        outputs_of(all_outputs_);
    } catch (const RunError &e) {
        throw ModelError(e.what());
    }
}

void Simulation::begin(Recorder *recorder)
{
    if (begun_) throw std::logic_error("Simulation::begin called twice");
    wall0_ = std::chrono::steady_clock::now();
    stats_ = RunStats{};
    recorder_ = recorder;
    begun_ = true; // from here on, end() terminates every block
    const SolverSpec &s = model_.solver;

    integrator_ = prepare();
    stats_.method = method_ == "none" ? "fixed major steps" : integrator_->name();
    // integrator_ always exists, since it also walks the fixed grid; solver_ is null when there
    // are no continuous states, and that null is what turns off restarts and derivative checks.
    solver_ = method_ == "none" ? nullptr : integrator_.get();
    // major_rest() returns before its own restart when solver_ is null, so the grid walker gets
    // its starting point here.
    if (!solver_) integrator_->restart(s.start_time, x_);

    if (recorder_) recorder_->header();
    t_ = s.start_time;
    k_ = 0;
    on_grid_ = first_ = true;
    // first_ must already be true, because it turns a RunError from these outputs into a
    // ModelError. With outputs_done_ set afterwards, advance_to() does not compute them again.
    major_outputs(t_);
    outputs_done_ = true;
}

// Does nothing before begin() or once the run is finished. Otherwise it repeats the outputs of the
// current time, whose updates have not yet run.
void Simulation::refresh_outputs()
{
    if (!begun_ || finished_) return;
    major_outputs(t_, /*again=*/true);
    outputs_done_ = true;
}

void Simulation::advance_to(double target)
{
    if (!begun_) throw std::logic_error("Simulation::advance_to before begin");
    const SolverSpec &s = model_.solver;
    // A time within rounding of an output time is that output time: a
    // master's t + h need not add up to t0 + k*dt exactly.
    const double dt = s.output_interval;
    // Ten additions of 0.1 give 0.9999999999999999; from a start at 0 with dt = 0.1 this rounds to
    // j = 10, and the target becomes that output time.
    const double j = std::nearbyint((target - s.start_time) / dt);
    if (j >= 0 && j <= static_cast<double>(last_output_)) {
        const double tj = output_time(static_cast<long long>(j));
        if (std::fabs(target - tj) <= GRID_MATCH * dt) target = tj;
    }
    // The stop time needs its own test when the last interval is short: with a start at 0, a stop
    // at 1 and dt = 0.3, a target of 1 rounds to j = 3, which is 0.9 and does not match.
    if (std::fabs(target - s.stop_time) <= GRID_MATCH * dt) target = s.stop_time;
    if (target > s.stop_time)
        throw RunError("cannot advance to t = " + format_number(target) + " s, past the stop time " +
                       format_number(s.stop_time) + " s");

    struct WallTime { // also when the run fails
        RunStats &stats;
        std::chrono::steady_clock::time_point t0;
        Simulation &sim;
        ~WallTime() { sim.count_loops(); stats.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
    } wall_time{stats_, wall0_, *this};

    while (!finished_) {
        if (!outputs_done_) {
            major_outputs(t_);
            outputs_done_ = true;
        }
        const bool last = k_ >= last_output_ && on_grid_;
        // The step at the stop time is the exception: it is completed at once, so that the final
        // updates and rows happen within this call.
        if (t_ >= target && !last) return; // the updates of t wait for the next stretch
        const bool ended = major_rest(t_, on_grid_, last, first_);
        first_ = false;
        if (ended) {
            finished_ = true;
            stats_.jacobian_evaluations = integrator_->jacobian_evaluations();
            return;
        }
        const double t_out = output_time(k_ + 1);
        const double t_jump = next_jump(t_);
        // With outputs at 0 and 1, a target of 0.5 and a jump at 0.3, the limits are 0.3, then
        // 0.5, where the call returns, then 1. The first two leave k_ alone because they are off
        // the grid.
        const double t_limit = std::min({t_out, target, t_jump});
        clock_.t_from = t_;
        try {
            // The time returned may lie before the limit; the loop then makes a major step there
            // too. dx_ holds the derivatives that major_rest() gathered at the old t_, and x_
            // receives the new states.
            t_ = integrator_->step(t_limit, dx_, x_);
        } catch (const SolverFailure &f) {
            fail_solver(f, integrator_->name());
        }
        on_grid_ = t_ >= t_out;
        if (on_grid_) {
            // Snapping to the computed output time keeps the recorded times exact and stops
            // rounding from carrying over into the next interval.
            t_ = t_out;
            ++k_;
        }
        jump_reached_ = t_ >= t_jump;
        outputs_done_ = false;
    }
}

void Simulation::end()
{
    if (!begun_) return;
    // Cleared first, so that a second call, such as the destructor's after run(), does not
    // terminate the blocks again. The work is done by the Terminator as it leaves scope.
    begun_ = false;
    Terminator terminator{*diagram_};
}

RunStats Simulation::run(Recorder &recorder)
{
    // The destructor of this guard ends the run on every way out, including an exception from
    // begin() or advance_to().
    struct Ender {
        Simulation &sim;
        ~Ender() { sim.end(); }
    } ender{*this};
    begin(&recorder);
    advance_to(model_.solver.stop_time);
    stats_.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    return stats_;
}

} // namespace kv
