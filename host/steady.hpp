// The equilibrium of a model: the point where it stays at rest with its
// inputs held at one time t.
//
// Unknowns u and equations F(u) = 0:
//   continuous state x_i      dx_i/dt = 0               (the block's mdlDerivatives)
//   memory element m_k        input_k - m_k = 0         (output equals input)
//   freed unknown (--free)    signal - target = 0       (one per --target)
// Each evaluation of F puts back what the blocks keep between calls (work
// vectors, discrete states) as they were at the start point, sets u,
// then runs mdlOutputs of every block in order and mdlDerivatives of the
// blocks with continuous states: F is a function of u alone, so difference
// quotients see no trace of earlier evaluations.
//
// Scaling: unknown i has the nominal size s_i = |u_i| at the start (1 when
// 0), as the run's default absolute tolerances; a state's equation is
// scaled by the same s_i (dx_i/dt in units of the state's own size per
// second), a memory's likewise, a target's by max(|target|, 1).
//
// Directions the equations leave free are held at their start values:
//   - a state whose derivative is exactly zero at the start and under a
//     perturbation of every unknown (a row of zeros in the Jacobian): the
//     Condenser's L1 and gamma in three zones, L3 in two zones; state and
//     equation leave the system;
//   - a conserved quantity (the refrigerant charge of a condenser whose
//     inlet and outlet flows are the same signal): the scaled Jacobian of
//     the balances is singular at rest (a singular value below 1e-3 of the
//     largest counts, as it is not exactly so away from rest); its left
//     singular vector w of the smallest singular value is the gradient of
//     the conserved quantity C. Of the balances with a share in w, the one
//     whose replacement leaves the best-conditioned system is replaced by
//     "C(u) = C(u0)", written w_mid . (x - x0) = 0 with w taken at the
//     midpoint between the start and a first solution (midpoint rule:
//     the charge is kept to third order in the distance travelled). A
//     target with a freed state takes that place instead.
// Discrete states are held during the solve; at the solution every block's
// mdlUpdate runs once: a discrete or continuous state it changes (the
// Condenser switching its mode) means that mode is not at rest, and the
// solve starts again in the mode the update chose, up to a few times.
//
// Solver: SUNDIALS KINSOL, Newton with a line search, a dense Jacobian of
// forward differences (renewed at least every five iterations). Where
// Newton from the start does not converge, pseudo-time steps (implicit
// Euler, growing as the residual falls, the blocks' updates after each)
// bring the model near its operating point first.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model.hpp"
#include "plugin.hpp"

namespace kv {

// One output element of a source block (constant, step, timeseries) held at
// a value for the solve, in place of what the block gives: an FMU's input
// as its importer set it.
struct HeldOutput {
    std::string block;
    std::size_t element = 0;
    double value = 0.0;
};

struct SteadySettings {
    std::optional<double> at;                                  // the inputs' time; default: the start time
    std::vector<HeldOutput> held_outputs;                      // source outputs set from outside
    std::vector<std::pair<std::string, double>> holds;         // STATE=VALUE
    std::vector<std::pair<std::string, double>> targets;       // SIGNAL=VALUE
    std::vector<std::string> frees;                            // STATE, memory element or constant's value
    double tolerance = 1e-8;                                   // scaled residual, max norm
    long max_iterations = 100;
};

// One unknown of the model: a continuous state, a memory element or a
// constant block's output element.
struct SteadyUnknown {
    enum Kind { STATE, MEMORY, INPUT } kind = STATE;
    std::string block, name, unit; // "condenser", "condenser.x[1]", "Pa"
    std::size_t index = 0;          // within the block's states / memory / output
    double start = 0.0, value = 0.0, scale = 1.0;
    // How it was treated: "solved", "held: ..." (derivative identically
    // zero, pinned, conserved), "input" (not freed).
    std::string status;
    double residual = 0.0;        // its own equation at the solution (dx/dt, input - value)
    double scaled_residual = 0.0; // the same over its scale
};

struct SteadyTarget {
    std::string signal;
    double value = 0.0, reached = 0.0;
};

struct SteadySignal {
    std::string column;
    double value = 0.0;
};

struct SteadyResult {
    double t = 0.0;
    std::vector<SteadyUnknown> unknowns;
    std::vector<SteadyTarget> targets;
    std::vector<SteadySignal> signals;        // the model's recorded signals at the solution
    std::vector<std::string> notes;           // what the solver did beyond Newton (start-up, modes, charge)
    // Empty, or why a run started at the solution leaves it: a disturbance
    // of the states grows there (how fast, along what).
    std::string instability;
    std::vector<std::string> messages;        // what the blocks said at the solution (ssWarning, ssPrintf)
    std::vector<std::pair<std::string, double>> discrete; // discrete states at the solution ("condenser.xd[0]")
    long iterations = 0, evaluations = 0;
    double max_scaled_residual = 0.0;         // over the solved equations
    double wall_seconds = 0.0;
    // Of which start-up: mdlStart, mdlInitializeConditions and the outputs
    // at the start values (the property library's first calls on each fluid).
    double startup_seconds = 0.0;
};

// The equilibrium not found: the message names the block and state whose
// residual does not close and how far it got; `notes` what the solve did
// before it stopped (start point moved, mode switches, conserved
// quantities), as a solution's table lists them.
class SteadyFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::vector<std::string> notes;
};

// Solves for the model's equilibrium. Throws ModelError (bad model or
// settings), SteadyFailure (no equilibrium found).
SteadyResult solve_steady(const Model &model, PluginLoader &plugins, const SteadySettings &settings);

// The model file's document with its initial values at the solution:
// memory blocks' "initial", the Condenser's initial states (dialog
// parameter 3, the Condenser_*_inicial fields and Condenser_mode), any
// other plug-in's continuous states as its "initial_states", a freed
// constant's "value". `model.document` is the model as read.
json solved_document(const Model &model, const SteadyResult &result);
// The same as a Model, ready to run.
Model solved_model(const Model &model, const SteadyResult &result);

} // namespace kv
