// The blocks' one-dimensional root searches, written once.
//
// False position on two points (the areas, outlet enthalpies, suction
// pressures and zone lengths the blocks solve for):
//
//   x     = hi - (F(hi) - target) (hi - lo) / (F(hi) - F(lo))
//   F(x) > target:  hi = x;   otherwise:  lo = x
//
// Each pass then applies, in this order:
//   1. the pass limit: the pass numbered max_passes fails the search, even
//      when it meets the tolerance;
//   2. a residual that is not a number fails the search;
//   3. residual < tolerance: x is the answer;
//   4. a pass that left both ends where they were has reached a fixed
//      point (every later pass repeats it): the search fails at once;
//   5. the caller's budget of passes, when it set one, is spent: the
//      search gives up (failed).
// The residual is the caller's (its own relative error, with its own
// rounding); a failed search returns SEARCH_FAILED. Nothing keeps x inside
// the starting interval.
//
// The values at the two ends are kept from the pass that computed them, so
// a pass costs one evaluation of F (two more at the start). With a
// deterministic F this gives, bit for bit, the answer of evaluating both
// ends again in every pass. A caller whose F (or target) changes from pass
// to pass declares it (FalsePositionRule::ends_change): both ends are then
// evaluated afresh in every pass, after the caller has been told the
// current upper end.
//
// Bracketed search (Illinois): for a bracket whose ends have values of
// opposite signs; see bracketed_root below.
//
// Built as the static library kelvarn_search (blocks/CMakeLists.txt); it
// knows nothing of the SDK or the property library.
#pragma once

#include <memory>
#include <type_traits>

// Failure value of every search.
constexpr double SEARCH_FAILED = -1.0;

// A reference to a callable (a lambda, a function object or a function),
// for the searches' arguments: no copy, no allocation; the callable must
// outlive the call it is passed to.
template <class Signature> class FunctionRef;
template <class R, class... A> class FunctionRef<R(A...)> {
public:
    template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, FunctionRef>::value>>
    FunctionRef(F &&f) // NOLINT: implicit, as the lambdas are passed
    {
        using D = std::decay_t<F>;
        if constexpr (std::is_pointer<D>::value && std::is_function<std::remove_pointer_t<D>>::value) {
            target_.function = reinterpret_cast<void (*)()>(static_cast<D>(f));
            call_ = [](Target t, A... a) -> R { return reinterpret_cast<D>(t.function)(a...); };
        } else {
            target_.object = const_cast<void *>(static_cast<const void *>(std::addressof(f)));
            call_ = [](Target t, A... a) -> R { return (*static_cast<std::remove_reference_t<F> *>(t.object))(a...); };
        }
    }
    R operator()(A... a) const { return call_(target_, a...); }

private:
    union Target {
        void *object;
        void (*function)();
    };
    Target target_;
    R (*call_)(Target, A...);
};

// How a false-position search stops.
struct FalsePositionRule {
    int max_passes = 1000;
    double tolerance = 1e-6;
    // F (or the target) changes between passes: evaluate both ends afresh
    // in every pass instead of keeping their values. false_position_moving
    // always does.
    bool ends_change = false;
    // Evaluate the upper end before the lower one (the order of the calls
    // to F, which a property library that keeps state may see).
    bool upper_end_first = false;
    // A caller's budget of passes (0: none): the search gives up, failed,
    // after the pass numbered give_up_after when that pass has not met the
    // tolerance. Unlike max_passes it never fails a pass that meets the
    // tolerance; trace->out_of_budget tells this end from the others.
    int give_up_after = 0;
};

// What a search did, for diagnostics and tests.
struct SearchTrace {
    int passes = 0;         // passes made
    long evaluations = 0;   // evaluations of F
    double x = 0.0;         // the last point tried
    double residual = 0.0;  // its residual
    bool failed = false;    // the search returned SEARCH_FAILED
    bool out_of_budget = false; // it gave up at FalsePositionRule::give_up_after
};

// Root of F(x) = target by false position from [lo, hi]. residual(F_x,
// target) is the caller's relative error of a pass; the answer is the first
// x whose residual is below rule.tolerance, or SEARCH_FAILED.
double false_position(double lo, double hi, double target, FunctionRef<double(double)> F,
                      FunctionRef<double(double, double)> residual, const FalsePositionRule &rule,
                      SearchTrace *trace = nullptr);

// The same search where F and the target depend on the current upper end
// (ends_change is implied): at the start of every pass retarget(hi)
// returns that pass's target and lets the caller update whatever F depends
// on; then F(lo), F(hi) and F(x) are evaluated.
//
// A caller whose target heat flow and specific heat follow the upper end
// of a length fraction, with a single-precision relative error:
//
//   FalsePositionRule rule;          // 1000 passes, 1e-6
//   rule.ends_change = true;
//   double c_p1 = 0.0;
//   auto retarget = [&](double hi) {
//       const double P1 = P_in - hi * (P_in - P_out);
//       const double h_v = props("H", "P", P1, "Q", 1.0, fluid);
//       c_p1 = props("C", "P", 0.5 * (P1 + P_in), "H", 0.5 * (h_v + h_in), fluid);
//       return m_r * (h_in - h_v);                    // Q_need of this pass
//   };
//   auto Q = [&](double L) { return entu(A * L, alfa1, m_s * L, c_ps, m_r, c_p1, T_in, T_si, type); };
//   auto err = [](double Q_x, double Q_need) {
//       return static_cast<double>(static_cast<float>(std::fabs((Q_need - Q_x) / Q_x)));
//   };
//   const double L1 = false_position_moving(0.01, L1_start, retarget, Q, err, rule);
double false_position_moving(double lo, double hi, FunctionRef<double(double)> retarget,
                             FunctionRef<double(double)> F, FunctionRef<double(double, double)> residual,
                             const FalsePositionRule &rule, SearchTrace *trace = nullptr);

// Residuals of the usual kinds: |(target - F_x) / target|.
double relative_to_target(double F_x, double target);

// Root of F on [lo, hi], whose values F_lo, F_hi (given, not evaluated
// again) have opposite signs or one is zero: false position with the
// Illinois weighting, and a bisection whenever two steps have not halved
// the bracket. Stops when |F(x)| <= tolerance, or at the better end once
// the bracket is down to neighbouring numbers. SEARCH_FAILED when the ends
// do not bracket a root, F is not a number, or the pass limit is reached
// (tested before the tolerance); trace->failed tells a root at -1 from a
// failure. trace->evaluations counts evaluations of F.
double bracketed_root(FunctionRef<double(double)> F, double lo, double F_lo, double hi, double F_hi,
                      double tolerance, int max_passes, SearchTrace *trace = nullptr);
