// SUNDIALS CVODE behind the integrator interface.
//
// Method: variable-order, variable-step BDF (orders 1 to 5) with Newton
// iteration on a dense direct linear solver; the Jacobian is formed by
// CVODE's difference quotients (no Jacobian from the blocks).
// Error control: local error of state i below rtol * |x_i| + atol_i.
// Each step() is one internal CVODE step (CV_ONE_STEP) with the stop time
// set to the caller's limit, so output times are hit exactly and each
// accepted step is a major step of the simulation.
//
// A derivative that is not finite is a recoverable error for CVODE (it
// retries with a smaller step); a block's RunError is unrecoverable and is
// rethrown once CVODE has returned.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include "integrator.hpp"

namespace kv {

namespace {

// Return values of the right-hand side towards CVODE.
constexpr int RHS_OK = 0;
constexpr int RHS_RETRY = 1;  // recoverable: CVODE tries a smaller step
constexpr int RHS_ABORT = -1; // unrecoverable: the run stops

// A step shorter than this many rounding units of t cannot be taken.
constexpr double ROUNDING_UNITS = 4.0;
// The smallest step CVODE may take, in rounding units of the current time
// (reset before every step). Below it a step no longer moves t in any
// useful way, and a solver that keeps cutting its step (a derivative that
// is NaN beyond some time, say) must give up instead of creeping towards
// that time forever. Scaled with the current time, not with the stop time,
// so that a stiff model with fast transients at its start can take the
// short steps it needs there however late it stops. An initial_step below
// it lowers it (down to ROUNDING_UNITS, where a step stops moving t), so
// that the first step after each start or restart is the one asked for;
// so does a max_step below it.
constexpr double MIN_STEP_ROUNDING_UNITS = 100.0;

struct ContextFree {
    void operator()(SUNContext c) const { SUNContext_Free(&c); }
};
struct VectorFree {
    void operator()(N_Vector v) const { N_VDestroy(v); }
};
struct MatrixFree {
    void operator()(SUNMatrix m) const { SUNMatDestroy(m); }
};
struct SolverFree {
    void operator()(SUNLinearSolver s) const { SUNLinSolFree(s); }
};
struct CvodeFree {
    void operator()(void *mem) const { CVodeFree(&mem); }
};

using Context = std::unique_ptr<std::remove_pointer_t<SUNContext>, ContextFree>;
using Vector = std::unique_ptr<std::remove_pointer_t<N_Vector>, VectorFree>;
using Matrix = std::unique_ptr<std::remove_pointer_t<SUNMatrix>, MatrixFree>;
using LinearSolver = std::unique_ptr<std::remove_pointer_t<SUNLinearSolver>, SolverFree>;
using Memory = std::unique_ptr<void, CvodeFree>;

class Cvode : public Integrator {
public:
    Cvode(OdeSystem &system, const IntegratorSettings &s) : system_(system), n_(system.size()), t_(s.t_start)
    {
        if (n_ == 0) throw std::invalid_argument("CVODE needs at least one continuous state");
        if (s.atol.size() != n_) throw std::invalid_argument("CVODE needs one absolute tolerance per state");
        SUNContext ctx = nullptr;
        if (SUNContext_Create(nullptr, &ctx) != 0) throw std::runtime_error("cannot create a SUNDIALS context");
        context_.reset(ctx);
        const auto n = static_cast<sunindextype>(n_);
        y_.reset(N_VNew_Serial(n, ctx));
        atol_.reset(N_VNew_Serial(n, ctx));
        if (!y_ || !atol_) throw std::runtime_error("CVODE: out of memory for the state vectors");
        for (std::size_t i = 0; i < n_; ++i) {
            NV_Ith_S(y_.get(), i) = 0.0;
            NV_Ith_S(atol_.get(), i) = s.atol[i];
        }
        memory_.reset(CVodeCreate(CV_BDF, ctx));
        if (!memory_) throw std::runtime_error("CVODE: cannot create the solver memory");
        void *mem = memory_.get();
        setup(CVodeSetErrHandlerFn(mem, &Cvode::on_error, this), "CVodeSetErrHandlerFn");
        setup(CVodeInit(mem, &Cvode::rhs, s.t_start, y_.get()), "CVodeInit");
        setup(CVodeSetUserData(mem, this), "CVodeSetUserData");
        setup(CVodeSVtolerances(mem, s.rtol, atol_.get()), "CVodeSVtolerances");
        matrix_.reset(SUNDenseMatrix(n, n, ctx));
        if (!matrix_) throw std::runtime_error("CVODE: out of memory for the Jacobian");
        linear_solver_.reset(SUNLinSol_Dense(y_.get(), matrix_.get(), ctx));
        if (!linear_solver_) throw std::runtime_error("CVODE: cannot create the dense linear solver");
        setup(CVodeSetLinearSolver(mem, linear_solver_.get(), matrix_.get()), "CVodeSetLinearSolver");
        initial_step_ = s.initial_step;
        max_step_ = s.max_step;
        if (s.max_step > 0) setup(CVodeSetMaxStep(mem, s.max_step), "CVodeSetMaxStep");
        if (s.initial_step > 0) setup(CVodeSetInitStep(mem, s.initial_step), "CVodeSetInitStep");
    }

    const char *name() const override { return "CVODE"; }

    void restart(double t, const std::vector<double> &x) override
    {
        jacobians_before_ += current_jacobians();
        for (std::size_t i = 0; i < n_; ++i) NV_Ith_S(y_.get(), i) = x[i];
        setup(CVodeReInit(memory_.get(), t, y_.get()), "CVodeReInit");
        t_ = t;
    }

    double step(double t_limit, const std::vector<double> &, std::vector<double> &x) override
    {
        void *mem = memory_.get();
        const double rounding = ROUNDING_UNITS * std::numeric_limits<double>::epsilon() * std::fmax(std::fabs(t_), std::fabs(t_limit));
        if (t_limit - t_ <= rounding) { // no step fits; the states do not change within rounding
            t_ = t_limit;
            return t_;
        }
        setup(CVodeSetStopTime(mem, t_limit), "CVodeSetStopTime");
        setup(CVodeSetMinStep(mem, min_step(t_)), "CVodeSetMinStep");
        message_.clear();
        block_error_ = nullptr;
        double t_reached = t_;
        const int flag = CVode(mem, t_limit, y_.get(), &t_reached, CV_ONE_STEP);
        if (block_error_) std::rethrow_exception(block_error_);
        if (flag < 0) {
            double t_now = t_, h = 0.0;
            CVodeGetCurrentTime(mem, &t_now);
            CVodeGetCurrentStep(mem, &h);
            last_h_ = h;
            throw SolverFailure(failure_message(flag), t_now, h);
        }
        CVodeGetLastStep(mem, &last_h_);
        for (std::size_t i = 0; i < n_; ++i) x[i] = NV_Ith_S(y_.get(), i);
        t_ = flag == CV_TSTOP_RETURN ? t_limit : t_reached;
        return t_;
    }

    double last_step() const override { return last_h_; }

    // The floor of the step size at time t (see MIN_STEP_ROUNDING_UNITS).
    double min_step(double t) const
    {
        const double unit = std::numeric_limits<double>::epsilon() * std::fabs(t);
        double h = MIN_STEP_ROUNDING_UNITS * unit;
        if (initial_step_ > 0) h = std::fmin(h, initial_step_);
        if (max_step_ > 0) h = std::fmin(h, max_step_);
        return std::fmax(h, ROUNDING_UNITS * unit);
    }

    std::size_t jacobian_evaluations() const override { return jacobians_before_ + current_jacobians(); }

private:
    static int rhs(sunrealtype t, N_Vector y, N_Vector ydot, void *user)
    {
        auto &self = *static_cast<Cvode *>(user);
        try {
            return self.system_.derivatives(t, N_VGetArrayPointer(y), N_VGetArrayPointer(ydot)) ? RHS_OK : RHS_RETRY;
        } catch (...) {
            self.block_error_ = std::current_exception();
            return RHS_ABORT;
        }
    }

    static void on_error(int code, const char *, const char *, char *msg, void *user)
    {
        auto &self = *static_cast<Cvode *>(user);
        if (code == CV_WARNING) return; // warnings do not stop the run; the host prints nothing of its own
        self.message_ = msg ? msg : "";
        while (!self.message_.empty() && (self.message_.back() == '.' || self.message_.back() == ' '))
            self.message_.pop_back(); // the sentence goes on in the host's report
    }

    std::string failure_message(int flag) const
    {
        if (!message_.empty()) return message_;
        char *name = CVodeGetReturnFlagName(flag);
        std::string s = name ? name : "CVODE failed with flag " + std::to_string(flag);
        std::free(name);
        return s;
    }

    void setup(int flag, const char *call)
    {
        if (flag >= 0) return;
        throw SolverFailure(std::string(call) + " failed: " + failure_message(flag), t_, last_h_);
    }

    std::size_t current_jacobians() const
    {
        long n = 0;
        if (CVodeGetNumJacEvals(memory_.get(), &n) < 0) return 0;
        return static_cast<std::size_t>(n);
    }

    OdeSystem &system_;
    std::size_t n_;
    // Destroyed in reverse order: the solver memory before the vectors and
    // the context they were created in.
    Context context_;
    Vector y_, atol_;
    Matrix matrix_;
    LinearSolver linear_solver_;
    Memory memory_;
    double t_ = 0.0, last_h_ = 0.0;
    double initial_step_ = 0.0, max_step_ = 0.0;
    std::size_t jacobians_before_ = 0; // counted before the last restart
    std::string message_;
    std::exception_ptr block_error_;
};

} // namespace

std::unique_ptr<Integrator> make_cvode(OdeSystem &system, const IntegratorSettings &settings)
{
    return std::make_unique<Cvode>(system, settings);
}

} // namespace kv
