/*
 * Finds roots in one dimension by two methods. Both false-position entry points prepare a target
 * function and share one pass loop, which moves one end per pass; bracketed_root instead keeps a
 * sign change between its ends and falls back on bisection. Results and counters are collected in
 * a local trace, copied out on exit.
 */
#include "search.h"

#include <cmath>

namespace {

// The false-position passes shared by both forms; `retarget` is called at
// the start of every pass when the ends change, once otherwise.
double false_position_passes(double lo, double hi, FunctionRef<double(double)> retarget,
                             FunctionRef<double(double)> F, FunctionRef<double(double, double)> residual,
                             const FalsePositionRule &rule, SearchTrace *trace)
{
    SearchTrace t;
    auto value = [&](double x) {
        ++t.evaluations;
        return F(x);
    };
    auto finish = [&](bool found) {
        t.failed = !found;
        if (trace) *trace = t;
        return found ? t.x : SEARCH_FAILED;
    };
    double target = 0.0, F_lo = 0.0, F_hi = 0.0;
    // retarget runs before F because F may depend on what it updates.
    auto evaluate_ends = [&]() {
        target = retarget(hi);
        if (rule.upper_end_first) {
            F_hi = value(hi);
            F_lo = value(lo);
        } else {
            F_lo = value(lo);
            F_hi = value(hi);
        }
    };
    evaluate_ends();
    for (int pass = 1;; ++pass) {
        // The first pass uses the end values computed just before the loop.
        if (rule.ends_change && pass > 1) evaluate_ends();
        const double lo_before = lo, hi_before = hi;
        // For F = x * x, target 2 and ends 1 and 2, x = 2 - 2 * 1 / 3 = 1.333. F_x = 1.778 is
        // below the target, so lo moves there.
        const double x = hi - (F_hi - target) * (hi - lo) / (F_hi - F_lo);
        const double F_x = value(x);
        const double r = residual(F_x, target);
        // Moving hi on a larger value suits an F that rises from lo to hi. NaN takes the else
        // branch, and the residual test below then normally ends the search.
        if (F_x > target) {
            hi = x;
            F_hi = F_x;
        } else {
            lo = x;
            F_lo = F_x;
        }
        t.passes = pass;
        t.x = x;
        t.residual = r;
        if (pass == rule.max_passes) return finish(false);
        if (std::isnan(r)) return finish(false); // no number, no convergence
        if (r < rule.tolerance) return finish(true);
        if (lo == lo_before && hi == hi_before) return finish(false); // a fixed point
        // Passes count from 1, so the default budget of 0 never matches.
        if (pass == rule.give_up_after) {
            t.out_of_budget = true;
            return finish(false);
        }
    }
}

} // namespace

double false_position(double lo, double hi, double target, FunctionRef<double(double)> F,
                      FunctionRef<double(double, double)> residual, const FalsePositionRule &rule,
                      SearchTrace *trace)
{
    // Named rather than passed as a temporary expression, since FunctionRef only points at its
    // callable.
    auto fixed = [target](double) { return target; };
    return false_position_passes(lo, hi, fixed, F, residual, rule, trace);
}

double false_position_moving(double lo, double hi, FunctionRef<double(double)> retarget,
                             FunctionRef<double(double)> F, FunctionRef<double(double, double)> residual,
                             const FalsePositionRule &rule, SearchTrace *trace)
{
    FalsePositionRule moving = rule;
    moving.ends_change = true;
    return false_position_passes(lo, hi, retarget, F, residual, moving, trace);
}

// A target of 0 gives infinity or NaN, so it cannot meet a tolerance.
double relative_to_target(double F_x, double target) { return std::fabs((target - F_x) / target); }

double bracketed_root(FunctionRef<double(double)> F, double lo, double F_lo, double hi, double F_hi,
                      double tolerance, int max_passes, SearchTrace *trace)
{
    SearchTrace t;
    auto finish = [&](bool found, double root) {
        t.failed = !found;
        if (found) t.x = root;
        if (trace) *trace = t;
        return found ? root : SEARCH_FAILED;
    };
    // Written as negated comparisons so that a NaN end value also fails. lo must lie below hi.
    if (!(F_lo <= 0.0 && F_hi >= 0.0) && !(F_lo >= 0.0 && F_hi <= 0.0)) return finish(false, 0.0);
    if (F_lo == 0.0 || F_hi == 0.0) return finish(true, F_lo == 0.0 ? lo : hi);

    int kept = 0;               // +1: lo was kept by the last step, -1: hi
    double width_ref = hi - lo; // bracket width two steps ago
    int steps_since_ref = 0;
    for (int pass = 1; pass <= max_passes; ++pass) {
        double x = lo - F_lo * (hi - lo) / (F_hi - F_lo);
        // For F = x * x - 2 on [1, 2], two steps move lo to 1.333 and 1.4. The bracket is still
        // 0.6 wide, more than half of 1, so the third step bisects at 1.7.
        if (steps_since_ref == 2) {
            if (hi - lo > 0.5 * width_ref) x = 0.5 * (lo + hi);
            width_ref = hi - lo;
            steps_since_ref = 0;
        }
        ++steps_since_ref;
        // Also catches a NaN x, or one rounded onto an end.
        if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);
        if (!(x > lo && x < hi)) // neighbouring numbers: the better end
            return finish(true, std::fabs(F_lo) < std::fabs(F_hi) ? lo : hi);
        const double F_x = F(x);
        ++t.evaluations;
        t.passes = pass;
        t.x = x;
        t.residual = std::fabs(F_x);
        if (pass == max_passes) return finish(false, 0.0);
        if (std::isnan(F_x)) return finish(false, 0.0);
        if (std::fabs(F_x) <= tolerance) return finish(true, x);
        if ((F_x < 0.0) == (F_lo < 0.0)) {
            lo = x;
            F_lo = F_x;
            // Halves the stored weight of the end that stays, pulling the next x towards it; the
            // sign is unchanged, so the bracket holds.
            if (kept == -1) F_hi *= 0.5; // hi kept twice in a row
            kept = -1;
        } else {
            hi = x;
            F_hi = F_x;
            if (kept == +1) F_lo *= 0.5;
            kept = +1;
        }
    }
    // Reached only when max_passes is below 1.
    return finish(false, 0.0);
}
