// The solvers that integrate the continuous states between major steps,
// behind one small interface:
//
//   cvode  SUNDIALS CVODE: variable-order BDF, Newton iteration, dense direct
//          linear solver, difference-quotient Jacobian; error control by
//          rtol and a per-state atol.
//   euler  explicit Euler, fixed step.
//   rk4    classical fourth-order Runge-Kutta, fixed step.
//
// The simulation owns the states: after each major step it hands the
// accepted states (possibly changed by a block) back to the solver, which
// restarts from them when they changed.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

// dx/dt = f(t, x) of every continuous state of the diagram.
class OdeSystem {
public:
    virtual ~OdeSystem() = default;
    virtual std::size_t size() const = 0;
    // f at a point between major steps. Returns false when a derivative is
    // not finite: a variable-step solver retries with a smaller step, a
    // fixed-step solver gives up. Throws RunError when a block stops the run.
    virtual bool derivatives(double t, const double *x, double *dxdt) = 0;
};

struct IntegratorSettings {
    double t_start = 0.0;
    double t_stop = 0.0;
    double step = 0.0;         // fixed-step methods: the step
    double rtol = 1e-6;        // cvode
    std::vector<double> atol;  // cvode: one per state
    double max_step = 0.0;     // cvode: 0 = no limit
    double initial_step = 0.0; // cvode: 0 = the solver's estimate
};

// The solver could not go on. `what()` is the solver's own message.
class SolverFailure : public std::runtime_error {
public:
    SolverFailure(const std::string &message, double t, double last_step)
        : std::runtime_error(message), t(t), last_step(last_step) {}
    double t;         // the time the solver had reached
    double last_step; // the size of its last step attempt
};

class Integrator {
public:
    virtual ~Integrator() = default;
    virtual const char *name() const = 0;

    // (Re)starts from states `x` at time `t`: at the start of the run and
    // whenever a block changed states outside integration.
    virtual void restart(double t, const std::vector<double> &x) = 0;

    // Integrates one step from the current time towards `t_limit`, never
    // past it, and returns the time reached with the states there in `x`.
    // `dxdt` holds f at the current time and states, as the major step just
    // computed it. Throws SolverFailure; a block's RunError passes through.
    virtual double step(double t_limit, const std::vector<double> &dxdt, std::vector<double> &x) = 0;

    // The size of the last step taken or attempted, s.
    virtual double last_step() const = 0;
    // Jacobian evaluations so far (0 for the explicit methods).
    virtual std::size_t jacobian_evaluations() const { return 0; }
};

// `method` is "cvode", "euler" or "rk4". Throws std::invalid_argument for
// another name or unusable settings.
std::unique_ptr<Integrator> make_integrator(const std::string &method, OdeSystem &system,
                                            const IntegratorSettings &settings);

// Implementations (integrator_fixed.cpp, integrator_cvode.cpp).
std::unique_ptr<Integrator> make_euler(OdeSystem &system, const IntegratorSettings &settings);
std::unique_ptr<Integrator> make_rk4(OdeSystem &system, const IntegratorSettings &settings);
std::unique_ptr<Integrator> make_cvode(OdeSystem &system, const IntegratorSettings &settings);

} // namespace kv
