// One simulation run over a diagram.
//
// A major step at time t:
//   1. mdlOutputs of every block, in execution order (the blocks of an
//      algebraic loop together: the loop solved, loop.hpp);
//   2. the recorder takes the row of t;
//   3. mdlUpdate of every block that has it;
//   4. if an update changed a state (a block's continuous or discrete
//      states; the held value of a memory block does not count): the row of
//      t is written even off the output grid, mdlOutputs of every block but
//      the memory blocks runs again for the new states, a second row of t is
//      written, and the solver restarts;
//   5. mdlDerivatives of the blocks with continuous states, on the accepted
//      states; states a block writes here are kept and restart the solver.
// Then the solver integrates to the next major step. At each of its points
// it sets the states, runs mdlOutputs of the blocks the derivatives depend
// on (through direct feedthrough, never through a memory block; a loop
// among them solved as at a major step) and mdlDerivatives; states written
// there are dropped after that evaluation.
//
// Major steps fall on every output time t0 + k*dt and the stop time; between
// them every accepted CVODE step, or every fixed step of Euler or RK4, is a
// major step, and so is every time where the output of a block the
// derivatives depend on jumps (a step block's time; the solver restarts
// there, as after an input of an FMU changed such an output). A model without continuous states runs major steps every
// "step" seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagram.hpp"
#include "integrator.hpp"
#include "model.hpp"
#include "plugin.hpp"
#include "recorder.hpp"

namespace kv {

struct RunStats {
    std::string method;                   // "CVODE", "RK4", "Euler", or "fixed major steps"
    double t_end = 0.0;                   // the time reached
    std::size_t major_steps = 0;
    std::size_t rhs_evaluations = 0;      // derivative evaluations between major steps
    std::size_t major_derivatives = 0;    // derivative evaluations at major steps
    std::size_t jacobian_evaluations = 0;
    std::size_t restarts = 0;             // solver restarts after blocks changed states
    std::size_t events = 0;               // major steps where an update changed states
    std::size_t loop_solves = 0;          // algebraic-loop solutions, over all loops
    std::size_t loop_evaluations = 0;     // their evaluations (each runs every block of its loop once)
    std::size_t loop_jacobians = 0;       // their difference-quotient Jacobians
    std::string stopped_by;               // the block that asked the run to stop (ssSetStopRequested), if any
    double wall_seconds = 0.0;
};

class Simulation : private OdeSystem {
public:
    // Builds the diagram (configure, wire, sort) and checks the solver
    // settings against its states. Throws ModelError.
    Simulation(const Model &model, PluginLoader &plugins);
    ~Simulation() override;

    const Diagram &diagram() const { return *diagram_; }
    const Model &model() const { return model_; }
    // Number of continuous states of the model, over all blocks.
    std::size_t num_states() const { return x_.size(); }
    // The integration method a run uses ("cvode", "euler", "rk4"), or
    // "none" for a model without continuous states.
    const std::string &method() const { return method_; }

    // Called at every major step with its time, e.g. for a progress bar.
    void on_major_step(std::function<void(double t)> f) { progress_ = std::move(f); }

    // mdlStart and mdlInitializeConditions of every block, then the run to
    // the stop time; mdlTerminate of every block in all cases. Throws
    // ModelError or RunError; rows recorded before stay in the results.
    // The same as begin(), advance_to(stop time), end().
    RunStats run(Recorder &recorder);

    // The run driven from outside, one stretch at a time (a co-simulation
    // master advancing it by its communication steps):
    //   begin()         mdlStart and mdlInitializeConditions of every block,
    //                   the solver set up, the outputs of the start time;
    //   advance_to(t)   the major steps up to t, where a major step is made
    //                   (on the output grid or not); it stops after the
    //                   outputs of t, before its updates, so that values
    //                   set from outside at t (refresh_outputs()) still
    //                   count for that step; at the stop time, or when a
    //                   block asks to stop, the run is finished();
    //   end()           mdlTerminate of every block (also on destruction
    //                   of a begun run).
    // `recorder` may be null: nothing is recorded. Throw ModelError or
    // RunError, after which the run can only be ended.
    void begin(Recorder *recorder);
    // With `on`, set before begin(): refresh_outputs() first puts back what
    // the blocks kept (Block::save_memory) before the first outputs at that
    // time, so that outputs computed again for new inputs equal those a run
    // with these inputs from the start computes there.
    void keep_memory_for_refresh(bool on) { keep_memory_ = on; }
    void advance_to(double t);
    void refresh_outputs();
    void end();
    // The time of the last major step, and whether the run is over.
    double time() const { return t_; }
    bool finished() const { return finished_; }
    // What a run does before its first row, without recording:
    // mdlStart, mdlInitializeConditions, the solver's set-up and mdlOutputs
    // of every block at the start time; mdlTerminate of every block.
    // Throws ModelError for whatever a run would refuse there.
    void check();
    // What the run did so far (also after it failed).
    const RunStats &stats() const { return stats_; }
    // After a run that stopped on a non-finite derivative before its second
    // major step: the block that gave it, if that block had warned before
    // (a state its inputs cannot start from, as a rule); null otherwise.
    const Block *warned_and_failed_at_start() const { return warned_and_failed_at_start_; }
    // The block whose non-finite derivative stopped the run after it had
    // warned about its state, at any time; null otherwise.
    const Block *warned_and_failed() const { return warned_and_failed_; }

private:
    // A block's continuous states within the model's state vector.
    struct StateSlice {
        Block *block;
        std::size_t offset;
    };
    // The first non-finite derivative seen since the last major step.
    struct NonFinite {
        const Block *block;
        std::size_t index;
        double value, t;
    };

    std::size_t size() const override { return x_.size(); }
    bool derivatives(double t, const double *x, double *dxdt) override;

    // One major step; true when the run ends with it (the stop time, or a
    // block asked to stop).
    // A major step in two halves: the outputs of every block (and the
    // recorder's sample), then the updates, the rows, the derivatives and
    // the solver's restart; the second is true when the run ends with it
    // (the stop time, or a block asked to stop).
    void major_outputs(double t, bool again = false);
    bool major_rest(double t, bool on_grid, bool last, bool first);
    // mdlStart and mdlInitializeConditions of every block, and the solver.
    std::unique_ptr<Integrator> prepare();
    // A list of blocks to run as the host runs it: a block alone, or the
    // algebraic loop it belongs to, solved once where its first block
    // stands.
    struct Step {
        Block *block;
        AlgebraicLoop *loop;
    };
    std::vector<Step> plan(const std::vector<Block *> &blocks) const;
    void outputs_of(const std::vector<Step> &steps);
    // The tolerance of the algebraic loops, relative to each cut signal.
    double loop_tolerance() const;
    void count_loops();
    void apply_initial_states();
    void derivatives_of_state_blocks();
    void scatter_states(const double *x);
    // Copies the blocks' states into x_; true when a block changed one.
    bool gather_states();
    void gather_derivatives(double *dxdt) const;
    std::optional<NonFinite> find_non_finite(double t) const;
    // Whether the derivatives depend on b's output between major steps, and
    // the first time after t at which such a block's output jumps.
    bool feeds_derivatives(const Block *b) const;
    double next_jump(double t) const;
    std::vector<double> absolute_tolerances() const;
    double output_time(long long k) const;
    std::string state_owners() const;
    [[noreturn]] void fail_non_finite(const NonFinite &nf, const std::string &where);
    [[noreturn]] void fail_solver(const SolverFailure &f, const char *solver);

    Model model_;
    SimClock clock_;
    std::unique_ptr<Diagram> diagram_;
    std::string method_;

    std::vector<StateSlice> slices_;        // blocks with continuous states, model order
    std::vector<Block *> state_blocks_;     // the same, execution order
    std::vector<Step> all_outputs_;         // every block, execution order
    std::vector<Step> derivative_inputs_;   // what runs before mdlDerivatives between major steps
    std::vector<Step> event_outputs_;       // what runs again after an event: all but memory blocks
    std::vector<Block *> watched_;          // blocks whose update may change states
    std::vector<double> x_, dx_;            // accepted states and their derivatives
    std::vector<double> before_update_;     // watched states before the update

    // Output grid: t0 + k*dt for k < last_output_, then the stop time.
    long long last_output_ = 0;

    // The run in progress.
    Recorder *recorder_ = nullptr;
    std::unique_ptr<Integrator> integrator_;
    Integrator *solver_ = nullptr; // integrator_, or null without continuous states
    double t_ = 0.0;
    long long k_ = 0;            // the last output time reached
    bool on_grid_ = true, first_ = true;
    bool begun_ = false, outputs_done_ = false, finished_ = false, keep_memory_ = false;
    bool jump_reached_ = false; // the last step ended where a block's output jumps
    std::chrono::steady_clock::time_point wall0_;

    std::optional<NonFinite> non_finite_;
    const Block *warned_and_failed_at_start_ = nullptr;
    const Block *warned_and_failed_ = nullptr;
    std::function<void(double)> progress_;
    RunStats stats_;
};

} // namespace kv
