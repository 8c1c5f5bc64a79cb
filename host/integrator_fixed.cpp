// Fixed-step explicit methods. The step lands on the grid t_start + j*h,
// and shortens only where the simulation asks to stop earlier (an output
// time off that grid); the grid itself is never shifted.
//
//   Euler:  x1 = x0 + h f(t0, x0)
//   RK4:    k1 = f(t0, x0)
//           k2 = f(t0 + h/2, x0 + h/2 k1)
//           k3 = f(t0 + h/2, x0 + h/2 k2)
//           k4 = f(t0 + h,   x0 + h k3)
//           x1 = x0 + h/6 (k1 + 2 k2 + 2 k3 + k4)
//
// k1 is the derivative the major step computed at (t0, x0).
#include <cmath>

#include "error.hpp"
#include "grid.hpp"
#include "integrator.hpp"

namespace kv {

namespace {

class FixedStep : public Integrator {
public:
    FixedStep(OdeSystem &system, const IntegratorSettings &s) : system_(system), t_start_(s.t_start), h_(s.step)
    {
        if (!(h_ > 0) || !std::isfinite(h_)) throw std::invalid_argument("a fixed-step method needs a positive \"step\"");
    }

    void restart(double t, const std::vector<double> &) override { t_ = t; }

    double step(double t_limit, const std::vector<double> &dxdt, std::vector<double> &x) override
    {
        double t_next = t_start_ + static_cast<double>(grid_ + 1) * h_;
        if (std::fabs(t_next - t_limit) <= GRID_MATCH * h_) {
            t_next = t_limit;
            ++grid_;
        } else if (t_next > t_limit) {
            t_next = t_limit; // an earlier stop; the grid point stays ahead
        } else {
            ++grid_;
        }
        last_h_ = t_next - t_;
        advance(t_, last_h_, dxdt, x);
        t_ = t_next;
        return t_;
    }

    double last_step() const override { return last_h_; }

protected:
    // x <- x(t + h), given f(t, x) in dxdt.
    virtual void advance(double t, double h, const std::vector<double> &dxdt, std::vector<double> &x) = 0;

    // f(t, x) into dxdt; a non-finite derivative ends the run.
    void evaluate(double t, const std::vector<double> &x, std::vector<double> &dxdt)
    {
        if (!system_.derivatives(t, x.data(), dxdt.data()))
            throw SolverFailure("a derivative is not finite at t = " + format_number(t) + " s", t_, last_h_);
    }

    OdeSystem &system_;

private:
    double t_start_, h_;
    long long grid_ = 0; // index of the last grid point reached
    double t_ = 0.0, last_h_ = 0.0;
};

class Euler : public FixedStep {
public:
    using FixedStep::FixedStep;
    const char *name() const override { return "Euler"; }

protected:
    void advance(double, double h, const std::vector<double> &dxdt, std::vector<double> &x) override
    {
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += h * dxdt[i];
    }
};

class Rk4 : public FixedStep {
public:
    Rk4(OdeSystem &system, const IntegratorSettings &s)
        : FixedStep(system, s), k2_(system.size()), k3_(system.size()), k4_(system.size()), xs_(system.size()) {}
    const char *name() const override { return "RK4"; }

protected:
    void advance(double t, double h, const std::vector<double> &k1, std::vector<double> &x) override
    {
        const std::size_t n = x.size();
        for (std::size_t i = 0; i < n; ++i) xs_[i] = x[i] + 0.5 * h * k1[i];
        evaluate(t + 0.5 * h, xs_, k2_);
        for (std::size_t i = 0; i < n; ++i) xs_[i] = x[i] + 0.5 * h * k2_[i];
        evaluate(t + 0.5 * h, xs_, k3_);
        for (std::size_t i = 0; i < n; ++i) xs_[i] = x[i] + h * k3_[i];
        evaluate(t + h, xs_, k4_);
        for (std::size_t i = 0; i < n; ++i) x[i] += h / 6.0 * (k1[i] + 2.0 * k2_[i] + 2.0 * k3_[i] + k4_[i]);
    }

private:
    std::vector<double> k2_, k3_, k4_, xs_;
};

} // namespace

std::unique_ptr<Integrator> make_euler(OdeSystem &system, const IntegratorSettings &settings)
{
    return std::make_unique<Euler>(system, settings);
}

std::unique_ptr<Integrator> make_rk4(OdeSystem &system, const IntegratorSettings &settings)
{
    return std::make_unique<Rk4>(system, settings);
}

} // namespace kv
