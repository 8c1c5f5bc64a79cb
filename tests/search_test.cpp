// The blocks' root searches: false position with kept ends (bit for bit the
// search that evaluates both ends in every pass), its stopping order, the
// form whose function follows the upper end, and the bracketed search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "search.h"

namespace {

// False position as written out with both ends evaluated in every pass;
// `retarget` gives each pass's target from its upper end.
template <class Retarget, class F, class Residual>
double evaluate_both_ends(double lo, double hi, Retarget retarget, F f, Residual residual, int max_passes,
                          double tolerance, long &evaluations)
{
    for (int pass = 1;; ++pass) {
        const double target = retarget(hi);
        const double F_lo = f(lo), F_hi = f(hi);
        const double x = hi - (F_hi - target) * (hi - lo) / (F_hi - F_lo);
        const double F_x = f(x);
        evaluations += 3;
        const double r = residual(F_x, target);
        if (F_x > target)
            hi = x;
        else
            lo = x;
        if (pass == max_passes) return SEARCH_FAILED;
        if (std::isnan(r)) return SEARCH_FAILED;
        if (r < tolerance) return x;
    }
}

TEST(FalsePosition, KeptEndsGiveTheAnswerOfEvaluatingBothEndsAtAThirdOfTheCost)
{
    struct Case {
        const char *what;
        double (*f)(double);
        double lo, hi, target;
    };
    const Case cases[] = {
        {"cube", [](double x) { return x * x * x; }, 0.5, 3.0, 2.0},
        {"saturating heat curve", [](double x) { return 4000.0 * (1.0 - std::exp(-12.5 * x)); }, 0.01, 0.9, 3990.0},
        {"target outside the start", [](double x) { return std::log(x); }, 1.0, 2.0, 1.5},
    };
    const FalsePositionRule rule;
    for (const Case &c : cases) {
        long reference_evaluations = 0;
        const double expected = evaluate_both_ends(
            c.lo, c.hi, [&](double) { return c.target; }, c.f, relative_to_target, rule.max_passes, rule.tolerance,
            reference_evaluations);
        SearchTrace t;
        const double x = false_position(c.lo, c.hi, c.target, c.f, relative_to_target, rule, &t);
        ASSERT_NE(expected, SEARCH_FAILED) << c.what;
        EXPECT_EQ(x, expected) << c.what; // the same double
        EXPECT_FALSE(t.failed) << c.what;
        EXPECT_EQ(t.evaluations, t.passes + 2) << c.what;
        EXPECT_EQ(reference_evaluations, 3L * t.passes) << c.what;
    }
}

TEST(FalsePosition, ThePassLimitComesBeforeTheToleranceAndNoNumberIsAFailure)
{
    auto f = [](double x) { return 4000.0 * (1.0 - std::exp(-12.5 * x)); };
    FalsePositionRule rule;
    SearchTrace t;
    const double x = false_position(0.01, 0.9, 3990.0, f, relative_to_target, rule, &t);
    ASSERT_NE(x, SEARCH_FAILED);
    ASSERT_GT(t.passes, 2);

    rule.max_passes = t.passes; // the pass that meets the tolerance is now the last one allowed
    SearchTrace at_limit;
    EXPECT_EQ(false_position(0.01, 0.9, 3990.0, f, relative_to_target, rule, &at_limit), SEARCH_FAILED);
    EXPECT_TRUE(at_limit.failed);
    EXPECT_EQ(at_limit.x, x);
    EXPECT_LT(at_limit.residual, rule.tolerance);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    SearchTrace no_number;
    EXPECT_EQ(false_position(0.01, 0.9, nan, f, relative_to_target, FalsePositionRule{}, &no_number), SEARCH_FAILED);
    EXPECT_EQ(no_number.passes, 1);
    EXPECT_TRUE(no_number.failed);
}

TEST(FalsePosition, ABudgetOfPassesGivesUpButNeverFailsAPassThatMeetsTheTolerance)
{
    auto f = [](double x) { return 4000.0 * (1.0 - std::exp(-12.5 * x)); };
    FalsePositionRule rule;
    SearchTrace free_search;
    const double x = false_position(0.01, 0.9, 3990.0, f, relative_to_target, rule, &free_search);
    ASSERT_NE(x, SEARCH_FAILED);
    ASSERT_GT(free_search.passes, 3);
    struct Case {
        int budget;
        bool found;
    };
    // At the pass that meets the tolerance, and after it, the answer is the
    // same double; a pass earlier, the search gives up, failed.
    for (const Case k : {Case{free_search.passes, true}, Case{free_search.passes + 5, true},
                         Case{free_search.passes - 1, false}, Case{1, false}}) {
        rule.give_up_after = k.budget;
        SearchTrace t;
        const double y = false_position(0.01, 0.9, 3990.0, f, relative_to_target, rule, &t);
        if (k.found) {
            EXPECT_EQ(y, x) << k.budget;
            EXPECT_FALSE(t.out_of_budget) << k.budget;
            EXPECT_EQ(t.passes, free_search.passes) << k.budget;
        } else {
            EXPECT_EQ(y, SEARCH_FAILED) << k.budget;
            EXPECT_TRUE(t.failed && t.out_of_budget) << k.budget;
            EXPECT_EQ(t.passes, k.budget) << k.budget;
        }
    }
    // The pass limit still comes first: a budget beyond it changes nothing.
    rule.max_passes = free_search.passes;
    rule.give_up_after = free_search.passes + 10;
    SearchTrace at_limit;
    EXPECT_EQ(false_position(0.01, 0.9, 3990.0, f, relative_to_target, rule, &at_limit), SEARCH_FAILED);
    EXPECT_FALSE(at_limit.out_of_budget);
}

TEST(FalsePosition, AStuckBracketFailsAtOnceAsItWouldAtThePassLimit)
{
    // A step: x creeps up to the step from below until it rounds onto lo.
    auto f = [](double x) { return x < 0.5 ? 0.0 : 1.0; };
    long reference_evaluations = 0;
    const double expected = evaluate_both_ends(
        0.0, 1.0, [](double) { return 0.25; }, f, relative_to_target, 1000, 1e-6, reference_evaluations);
    SearchTrace t;
    EXPECT_EQ(false_position(0.0, 1.0, 0.25, f, relative_to_target, FalsePositionRule{}, &t), expected);
    EXPECT_EQ(expected, SEARCH_FAILED);
    EXPECT_EQ(reference_evaluations, 3000);
    EXPECT_LT(t.passes, 100);
}

TEST(FalsePosition, AFunctionThatFollowsTheUpperEndIsEvaluatedAfreshInEveryPass)
{
    // The target and the curve both depend on the current upper end, and
    // the residual is relative to F(x) in single precision.
    double k = 0.0;
    std::vector<double> upper_ends;
    auto retarget = [&](double hi) {
        upper_ends.push_back(hi);
        k = 1.0 + 0.1 * hi;
        return 0.5 + 0.2 * hi;
    };
    auto f = [&](double x) { return k * (1.0 - std::exp(-3.0 * x)); };
    auto single = [](double F_x, double target) {
        return static_cast<double>(static_cast<float>(std::fabs((target - F_x) / F_x)));
    };
    long reference_evaluations = 0;
    const double expected = evaluate_both_ends(0.01, 0.8, retarget, f, single, 1000, 1e-6, reference_evaluations);
    upper_ends.clear();
    SearchTrace t;
    const double x = false_position_moving(0.01, 0.8, retarget, f, single, FalsePositionRule{}, &t);
    ASSERT_NE(expected, SEARCH_FAILED);
    EXPECT_EQ(x, expected);
    EXPECT_EQ(t.evaluations, 3L * t.passes);
    EXPECT_EQ(reference_evaluations, t.evaluations);
    ASSERT_EQ(upper_ends.size(), static_cast<std::size_t>(t.passes));
    EXPECT_EQ(upper_ends.front(), 0.8);
}

TEST(BracketedRoot, FindsTheRootOrRefusesWhatIsNotBracketed)
{
    auto f = [](double x) { return std::cos(x) - x; };
    SearchTrace t;
    const double root = bracketed_root(f, 0.0, f(0.0), 1.0, f(1.0), 1e-14, 200, &t);
    EXPECT_NEAR(root, 0.7390851332151607, 1e-13);
    EXPECT_FALSE(t.failed);
    EXPECT_EQ(t.evaluations, t.passes);

    EXPECT_EQ(bracketed_root(f, 0.0, f(0.0), 0.5, f(0.5), 1e-14, 200, &t), SEARCH_FAILED) << "same signs";
    EXPECT_TRUE(t.failed);
    auto nan = [](double) { return std::numeric_limits<double>::quiet_NaN(); };
    EXPECT_EQ(bracketed_root(nan, 0.0, -1.0, 1.0, 1.0, 1e-14, 200, &t), SEARCH_FAILED) << "no number";
    EXPECT_EQ(bracketed_root(f, 0.0, f(0.0), 1.0, f(1.0), 0.0, 3, &t), SEARCH_FAILED) << "pass limit";
    EXPECT_EQ(t.passes, 3);
    // A root at -1 is told from a failure by the trace.
    auto g = [](double x) { return x + 1.0; };
    EXPECT_EQ(bracketed_root(g, -3.0, g(-3.0), 2.0, g(2.0), 0.0, 200, &t), -1.0);
    EXPECT_FALSE(t.failed);
}

} // namespace
