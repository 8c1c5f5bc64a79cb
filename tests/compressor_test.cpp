// The Compressor: its suction-pressure search on real CoolProp and on a
// tiny ideal-gas property function whose arithmetic is exact, and the
// plug-in end to end in the kelvarn host.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bound_properties.hpp"
#include "compressor_model.h"
#include "search.h"
#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

// A small R134a compressor: 10 cm3 per revolution at 50 rev/s, 4 %
// clearance, 10.17 bar discharge (40 degC), suction vapour at 403.1 kJ/kg.
constexpr double ST = 1e-5, C = 0.04, N = 50, PD = 1016600, HS = 403100, GUESS = 290000;

// Ideal-gas stand-in with exact arithmetic: rho = P / RT, cv/cp = 0.7.
// Every density call's pressure is logged.
std::vector<double> density_calls;
double step_pressure = 0.0; // > 0: the density jumps from 10 to 20 kg/m3 there
double ideal_gas(const char *out, const char *, double P, const char *, double, const char *)
{
    const std::string o = out;
    if (o == "D") {
        density_calls.push_back(P);
        if (step_pressure > 0.0) return P < step_pressure ? 10.0 : 20.0;
        return P / 20000.0;
    }
    if (o == "O") return 700.0;
    if (o == "C") return 1000.0;
    return NAN;
}
// m(P) = St N P / 20000 with no clearance.
double ideal_flow(double P) { return ST * N * P / 20000.0; }

TEST(CompressorSearch, AGuessThatMeetsTheDemandIsReturnedAfterOnePass)
{
    const double m = compressor_mass_flow(GUESS, PD, HS, N, ST, C, "R134a", coolprop());
    SuctionSearchPasses passes;
    EXPECT_EQ(solve_suction_pressure(GUESS, m, PD, HS, N, ST, C, "R134a", coolprop(), &passes), GUESS);
    EXPECT_EQ(passes.secant, 1);
}

TEST(CompressorSearch, TheSolutionDeliversTheDemandedFlow)
{
    for (double m : {0.004, 0.005, 0.0065, 0.008}) {
        SuctionSearchPasses passes;
        const double Ps = solve_suction_pressure(GUESS, m, PD, HS, N, ST, C, "R134a", coolprop(), &passes);
        ASSERT_GT(Ps, 0.0) << m;
        EXPECT_NEAR(compressor_mass_flow(Ps, PD, HS, N, ST, C, "R134a", coolprop()), m, 1e-6 * m) << m;
        EXPECT_FALSE(passes.bracket_failed) << m;
        // More flow needs a denser suction vapour.
        EXPECT_GT(Ps, 150000.0) << m;
        EXPECT_LT(Ps, 450000.0) << m;
    }
}

TEST(CompressorSearch, TheWalkStepsAwayFromTheGuessUntilTheResidualChangesSign)
{
    // The demand is met at 294500 Pa; from 300000 Pa the first step up makes
    // the excess worse, so the walk turns and goes down in steps of 1000 Pa
    // to the first point at or past the sign change.
    step_pressure = 0.0;
    SuctionSearchPasses passes;
    const double m = ideal_flow(294500.0);
    EXPECT_EQ(bracket_suction_pressure(300000.0, m, PD, HS, N, ST, 0.0, "x", ideal_gas, &passes), 294000.0);
    EXPECT_EQ(passes.bracket, 8); // 301000, then 300000 down to 294000
    EXPECT_NEAR(solve_suction_pressure(300000.0, m, PD, HS, N, ST, 0.0, "x", ideal_gas), 294500.0, 1e-6);

    // From 500 Pa below, the first step already crosses the sign change; the
    // first pass still runs and takes one step more.
    EXPECT_EQ(bracket_suction_pressure(294000.0, m, PD, HS, N, ST, 0.0, "x", ideal_gas, &passes), 296000.0);
    EXPECT_EQ(passes.bracket, 2);
}

TEST(CompressorSearch, AFailedWalkStartsTheSecantFromTheGuessAndNineTenthsOfIt)
{
    // A demand the model cannot meet within 100 steps of the guess.
    step_pressure = 0.0;
    density_calls.clear();
    SuctionSearchPasses passes;
    const double x0 = 200000.0, m = ideal_flow(1000000.0);
    EXPECT_EQ(bracket_suction_pressure(x0, m, PD, HS, N, ST, 0.0, "x", ideal_gas, &passes), SUCTION_SEARCH_FAILED);
    EXPECT_TRUE(passes.bracket_failed);
    EXPECT_EQ(passes.bracket, 101);
    EXPECT_EQ(density_calls.size(), 102u); // the guess, its first step and 100 passes

    // The secant's upper end is the guess, whose flow the walk computed:
    // its first new point is nine tenths of the guess.
    density_calls.clear();
    const double Ps = solve_suction_pressure(x0, m, PD, HS, N, ST, 0.0, "x", ideal_gas);
    ASSERT_GE(density_calls.size(), 103u);
    EXPECT_EQ(density_calls[0], x0);
    EXPECT_EQ(density_calls[102], 0.9 * x0);
    EXPECT_NEAR(Ps, 1000000.0, 1e-3); // linear: the secant finds it anyway
}

// Saturating density, 20 (1 - exp(-P / 20 kPa)) kg/m3: the flow creeps up
// to its limit, and false position with it.
double saturating_gas(const char *out, const char *, double P, const char *, double, const char *)
{
    const std::string o = out;
    if (o == "D") return 20.0 * (1.0 - std::exp(-P / 20000.0));
    return o == "O" ? 700.0 : 1000.0;
}

TEST(CompressorSearch, ASecantThatNeedsAThousandPassesReportsFailure)
{
    // 99.99 % of the limiting flow from a guess of 30 kPa: the walk fails
    // (the demand is met near 184 kPa), and the secant from 30 and 27 kPa
    // would need about 1400 passes.
    const double m = ST * N * 20.0 * 0.9999;
    SuctionSearchPasses passes;
    EXPECT_EQ(solve_suction_pressure(30000.0, m, PD, HS, N, ST, 0.0, "x", saturating_gas, &passes),
              SUCTION_SEARCH_FAILED);
    EXPECT_TRUE(passes.bracket_failed);
    EXPECT_EQ(passes.secant, 1000);
    // The same search allowed to go on would have found it.
    EXPECT_GT(solve_suction_pressure(30000.0, ST * N * 20.0 * 0.999, PD, HS, N, ST, 0.0, "x", saturating_gas), 1e5);
}

TEST(CompressorSearch, ASecantClosingInOnAStepReportsFailure)
{
    // Density steps from 10 to 20 kg/m3 at 300 kPa: no pressure delivers
    // the 7.5 g/s between the two flows; the false position closes in on
    // the step until its ends stop moving, and fails there.
    step_pressure = 300000.0;
    SuctionSearchPasses passes;
    EXPECT_EQ(solve_suction_pressure(302500.0, 0.0075, PD, HS, N, ST, 0.0, "x", ideal_gas, &passes),
              SUCTION_SEARCH_FAILED);
    EXPECT_LT(passes.secant, 1000);
    step_pressure = 0.0;
}

double nan_density(const char *out, const char *, double, const char *, double, const char *)
{
    return std::string(out) == "D" ? NAN : 1000.0;
}

TEST(CompressorSearch, AResidualThatIsNoNumberIsAFailureNotAnAnswer)
{
    SuctionSearchPasses passes;
    EXPECT_EQ(solve_suction_pressure(GUESS, 0.006, PD, HS, N, ST, C, "x", nan_density, &passes), SUCTION_SEARCH_FAILED);
    EXPECT_EQ(passes.secant, 1);
}

long counted_calls = 0;
double counting_coolprop(const char *o, const char *a, double x, const char *b, double y, const char *f)
{
    ++counted_calls;
    return coolprop()(o, a, x, b, y, f);
}

TEST(CompressorOutputs, NoDemandIsAFailureWithoutSearchOrPropertyCall)
{
    const CompressorParameters p = {60, 1.4, C, ST, 1.5};
    for (double m : {0.0, -0.001}) {
        counted_calls = 0;
        SuctionSearchPasses passes;
        const CompressorOutputs out = compressor_outputs(p, {N, PD, m, HS, 298.15}, GUESS, "R134a", counting_coolprop, &passes);
        EXPECT_EQ(out.Ps, SUCTION_SEARCH_FAILED) << m;
        EXPECT_TRUE(std::isnan(out.h_dis)) << m;
        EXPECT_TRUE(std::isnan(out.W)) << m;
        EXPECT_EQ(counted_calls, 0) << m;
        EXPECT_EQ(passes.evaluations, 0) << m;
    }
}

TEST(CompressorOutputs, OneModelEvaluationIsThreePropertyCalls)
{
    counted_calls = 0;
    compressor_mass_flow(GUESS, PD, HS, N, ST, C, "R134a", counting_coolprop);
    EXPECT_EQ(counted_calls, 3);
    const CompressorParameters p = {60, 1.4, C, ST, 1.5};
    counted_calls = 0;
    SuctionSearchPasses passes;
    compressor_outputs(p, {N, PD, 0.006, HS, 298.15}, GUESS, "R134a", counting_coolprop, &passes);
    EXPECT_EQ(counted_calls, 3 * passes.evaluations + 5); // and five for the discharge state
}

TEST(CompressorOutputs, TheSecantTakesTheFlowsTheWalkComputed)
{
    // The walk: the guess, its first step (always up) and one point per
    // further pass, but none for the guess when the walk turns back through
    // it; the secant: one point per pass, its two ends being the walk's
    // start and end. Its answer is, bit for bit, that of a secant that
    // evaluates its ends again.
    struct Case {
        const char *what;
        double m;
        int back_through_guess;
    };
    const Case cases[] = {{"met below the guess", 0.006, 1}, {"met above the guess", 0.007, 0}};
    for (const Case &c : cases) {
        SuctionSearchPasses passes;
        const double Ps = solve_suction_pressure(GUESS, c.m, PD, HS, N, ST, C, "R134a", coolprop(), &passes);
        ASSERT_GT(Ps, 0.0) << c.what;
        EXPECT_EQ(c.m < compressor_mass_flow(GUESS, PD, HS, N, ST, C, "R134a", coolprop()), c.back_through_guess == 1)
            << c.what;
        EXPECT_EQ(passes.evaluations, 2 + (passes.bracket - 1) - c.back_through_guess + passes.secant) << c.what;

        const double end = bracket_suction_pressure(GUESS, c.m, PD, HS, N, ST, C, "R134a", coolprop());
        auto flow = [&](double P) { return compressor_mass_flow(P, PD, HS, N, ST, C, "R134a", coolprop()); };
        FalsePositionRule rule;
        rule.upper_end_first = true;
        EXPECT_EQ(Ps, false_position(end, GUESS, c.m, flow, relative_to_target, rule)) << c.what;
    }
}

TEST(CompressorOutputs, AStartAtTheLastAnswerMeetsTheDemandInFewerEvaluations)
{
    // A demand drifting by a few tenths of a per cent a call, with answers
    // 30 to 40 kPa below the guess (a faster compressor pulls the
    // evaporating pressure down), each call started from the answer of the
    // one before, as the block does: every answer meets its demand to the
    // tolerance, lies within the tolerance's reach of the answer from the
    // fixed guess, and costs far fewer model evaluations.
    const CompressorParameters p = {60, 1.4, C, ST, 1.5};
    double start = GUESS;
    long warm = 0, cold = 0;
    for (double m : {0.00555, 0.00556, 0.00558, 0.00558, 0.00557, 0.00554, 0.00551, 0.00550, 0.00552}) {
        SuctionSearchPasses from_last, from_guess;
        const CompressorInputs in = {N, PD, m, HS, 298.15};
        const CompressorOutputs a = compressor_outputs_from(p, in, start, GUESS, "R134a", coolprop(), &from_last);
        const CompressorOutputs b = compressor_outputs(p, in, GUESS, "R134a", coolprop(), &from_guess);
        ASSERT_NE(a.Ps, SUCTION_SEARCH_FAILED) << m;
        EXPECT_NEAR(compressor_mass_flow(a.Ps, PD, HS, N, ST, C, "R134a", coolprop()), m, 1e-6 * m) << m;
        // |dm/m| < 1e-6 at both answers; near 2.9 bar dm/m is about 1.1 dPs/Ps.
        EXPECT_NEAR(a.Ps, b.Ps, 2e-6 * b.Ps) << m;
        EXPECT_NEAR(a.W, b.W, 2e-6 * b.W) << m;
        warm += from_last.evaluations;
        cold += from_guess.evaluations;
        start = a.Ps;
    }
    EXPECT_LT(warm, cold / 3);
}

TEST(CompressorOutputs, AStartThatFailsIsFollowedByTheSearchFromTheGuess)
{
    // From 30 kPa the walk cannot reach the answer near 184 kPa and the
    // secant needs more than its 1000 passes: the search from the guess of
    // 190 kPa follows, and its answer is the block's, bit for bit.
    const CompressorParameters p = {0, 1.0, 0.0, ST, 0.0};
    const double m = ST * N * 20.0 * 0.9999;
    const CompressorInputs in = {N, PD, m, HS, 298.15};
    EXPECT_EQ(solve_suction_pressure(30000.0, m, PD, HS, N, ST, 0.0, "x", saturating_gas), SUCTION_SEARCH_FAILED);
    SuctionSearchPasses passes;
    const double from_guess = solve_suction_pressure(190000.0, m, PD, HS, N, ST, 0.0, "x", saturating_gas);
    ASSERT_NE(from_guess, SUCTION_SEARCH_FAILED);
    const CompressorOutputs out = compressor_outputs_from(p, in, 30000.0, 190000.0, "x", saturating_gas, &passes);
    EXPECT_EQ(out.Ps, from_guess);
    EXPECT_GT(passes.secant, 1000) << "both searches counted";
}

// --- The plug-in in the host ---------------------------------------------

struct Demand {
    const char *what;
    double m, UA_vsc;
};

const Demand demands[] = {
    {"design point", 0.0065, 1.5}, {"low demand", 0.004, 1.5}, {"adiabatic", 0.0065, 0.0},
    {"no flow", 0.0, 1.5},         {"reverse flow", -0.002, 1.5},
};

kvtest::Csv run_compressors(const std::string &name, const std::string &blocks)
{
    const auto dir = kvtest::scratch_dir(name);
    kvtest::write_file(dir / "model.json",
                       R"({"solver": {"stop_time": 2, "step": 1}, "blocks": {)" + blocks + "}}");
    auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' --quiet");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return kvtest::parse_csv(r.out);
}

// `suction`: the suction enthalpy's input, HS when empty.
std::string compressor_block(const std::string &name, double UA_vsc, const std::string &demand,
                             const std::string &suction = "")
{
    std::ostringstream b;
    b.precision(17);
    b << '"' << name << R"(": {"sfunction": "Compressor", "parameters": [{"a": 60, "b": 1.4, "c": )" << C
      << R"(, "St": )" << ST << R"(, "UA_vsc": )" << UA_vsc << R"(}, "R134a", )" << GUESS << R"(], "inputs": [[)" << N
      << ", " << PD << ", " << demand << ", ";
    if (suction.empty())
        b << HS;
    else
        b << suction;
    b << ", 298.15]]}";
    return b.str();
}

TEST(CompressorBlock, OutputsForEachDemandFromRealProperties)
{
    std::string blocks;
    for (std::size_t i = 0; i < std::size(demands); ++i)
        blocks += (i ? "," : "") + compressor_block("c" + std::to_string(i), demands[i].UA_vsc, std::to_string(demands[i].m));
    const kvtest::Csv csv = run_compressors("compressor_block", blocks);
    ASSERT_EQ(csv.rows.size(), 3u);
    const PropertyFunction props = coolprop();
    for (std::size_t i = 0; i < std::size(demands); ++i) {
        const Demand &d = demands[i];
        const std::string c = "c" + std::to_string(i) + ".0[";
        const double Ps = csv.at(0, c + "0]"), h_dis = csv.at(0, c + "1]"), W = csv.at(0, c + "2]");
        if (!(d.m > 0.0)) {
            EXPECT_EQ(Ps, -1.0) << d.what;
            EXPECT_TRUE(std::isnan(h_dis)) << d.what;
            EXPECT_TRUE(std::isnan(W)) << d.what;
            continue;
        }
        EXPECT_NEAR(compressor_mass_flow(Ps, PD, HS, N, ST, C, "R134a", props), d.m, 1e-6 * d.m) << d.what;
        // Isentropic power from the suction state, straight from CoolProp.
        const double h_is = props("H", "P", PD, "S", props("S", "P", Ps, "H", HS, "R134a"), "R134a");
        EXPECT_NEAR(W, 60 + 1.4 * d.m * (h_is - HS), 1e-9 * W) << d.what;
        if (d.UA_vsc == 0.0) {
            EXPECT_DOUBLE_EQ(h_dis, HS + W / d.m) << d.what;
        } else {
            EXPECT_LT(h_dis, HS + W / d.m) << d.what << ": heat lost to a cooler room";
        }
        EXPECT_GT(h_dis, h_is - 30000.0) << d.what;
    }
    // Later calls start from the last answer: the same inputs give the same
    // outputs to the search's tolerance (the first call is from the guess).
    for (std::size_t row = 1; row < csv.rows.size(); ++row)
        for (std::size_t col = 1; col < csv.columns.size(); ++col)
            if (!std::isnan(csv.rows[0][col])) {
                EXPECT_NEAR(csv.rows[row][col], csv.rows[0][col], 2e-6 * std::fabs(csv.rows[0][col]))
                    << csv.columns[col];
            }
}

TEST(CompressorBlock, EachCallStartsWhereTheLastEnded)
{
    // 5 g/s, then 8 g/s, then 5 g/s again: the first call is the search
    // from the guess of parameter 2, bit for bit; the third, started from
    // the second's answer, meets its demand and gives the first's outputs
    // to the tolerance.
    const std::string demand = R"("demand": {"type": "timeseries", "points": [[0, 0.005], [1, 0.008], [2, 0.005]]})";
    const kvtest::Csv csv = run_compressors("compressor_guess", demand + "," + compressor_block("c", 1.5, "\"demand.0[0]\""));
    ASSERT_EQ(csv.rows.size(), 3u);
    const CompressorParameters p = {60, 1.4, C, ST, 1.5};
    const CompressorOutputs first = compressor_outputs(p, {N, PD, 0.005, HS, 298.15}, GUESS, "R134a", coolprop());
    EXPECT_EQ(csv.at(0, "c.0[0]"), first.Ps);
    EXPECT_EQ(csv.at(0, "c.0[1]"), first.h_dis);
    EXPECT_EQ(csv.at(0, "c.0[2]"), first.W);
    EXPECT_GT(csv.at(1, "c.0[0]"), csv.at(0, "c.0[0]"));
    EXPECT_NEAR(compressor_mass_flow(csv.at(2, "c.0[0]"), PD, HS, N, ST, C, "R134a", coolprop()), 0.005, 1e-6 * 0.005);
    for (const char *col : {"c.0[0]", "c.0[1]", "c.0[2]"})
        EXPECT_NEAR(csv.at(2, col), csv.at(0, col), 2e-6 * std::fabs(csv.at(0, col))) << col;
}

TEST(CompressorBlock, WetSuctionIsSaidOnceWithItsQualityAndTheRunGoesOn)
{
    // The suction enthalpy falls from 403.1 kJ/kg (5 K superheat) into the
    // two-phase region, 1 kJ/kg a second: the first call whose suction is
    // wet is said once, with its quality from real properties; the outputs
    // are computed as before and the run ends normally.
    const std::string h = R"("h_s": {"type": "timeseries", "points": [[0, 403100], [10, 393100]]})";
    const auto dir = kvtest::scratch_dir("compressor_wet");
    kvtest::write_file(dir / "model.json", R"({"solver": {"stop_time": 10, "step": 1}, "blocks": {)" + h + "," +
                                               compressor_block("c", 1.5, "0.0065", "\"h_s.0[0]\"") + "}}");
    auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' --quiet");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 11u);
    const PropertyFunction props = coolprop();
    std::size_t first_wet = csv.rows.size();
    for (std::size_t row = 0; row < csv.rows.size() && first_wet == csv.rows.size(); ++row)
        if (csv.at(row, "h_s.0[0]") < props("H", "P", csv.at(row, "c.0[0]"), "Q", 1.0, "R134a")) first_wet = row;
    ASSERT_GT(first_wet, 0u) << "superheated at the start";
    ASSERT_LT(first_wet, csv.rows.size()) << "wet by the end";
    const double t = csv.at(first_wet, "time"), Ps = csv.at(first_wet, "c.0[0]"), h_s = csv.at(first_wet, "h_s.0[0]");
    std::ostringstream at;
    at << "block 'c' (Compressor): at t = " << t << " s the suction is wet";
    EXPECT_NE(r.err.find(at.str()), std::string::npos) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\(quality ([0-9.]+)\))"))) << r.err;
    EXPECT_NEAR(std::stod(m[1]), props("Q", "P", Ps, "H", h_s, "R134a"), 1e-5);
    EXPECT_NE(r.err.find("close the expansion valve or raise the compressor speed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("suction is wet"), r.err.rfind("suction is wet")) << "said once: " << r.err;
    for (std::size_t row = first_wet; row < csv.rows.size(); ++row)
        EXPECT_NEAR(compressor_mass_flow(csv.at(row, "c.0[0]"), PD, csv.at(row, "h_s.0[0]"), N, ST, C, "R134a", props),
                    0.0065, 1e-6 * 0.0065)
            << "row " << row;
}

TEST(CompressorBlock, TheExampleMeetsItsDemandThroughout)
{
    auto r = kvtest::run_kelvarn("run '" KELVARN_SOURCE_DIR "/examples/compressor.json' --quiet");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 21u);
    for (std::size_t row = 0; row < csv.rows.size(); ++row) {
        const double m = csv.at(row, "demand.0[0]"), Ps = csv.at(row, "compressor.0[0]");
        EXPECT_NEAR(compressor_mass_flow(Ps, PD, HS, N, ST, C, "R134a", coolprop()), m, 1e-6 * m) << "row " << row;
        EXPECT_GT(csv.at(row, "compressor.0[2]"), 250.0) << "row " << row;
        EXPECT_LT(csv.at(row, "compressor.0[2]"), 350.0) << "row " << row;
    }
}

TEST(CompressorBlock, BadParametersStopTheRunWithAMessage)
{
    struct Bad {
        const char *what, *parameters, *message;
        int exit_code;
    };
    const Bad cases[] = {
        {"missing field", R"([{"a": 60, "b": 1.4, "c": 0.04, "St": 1e-5}, "R134a", 290000])",
         "dialog parameter 0 has no field \"UA_vsc\"", 2},
        {"field of the wrong kind", R"([{"a": 60, "b": "big", "c": 0.04, "St": 1e-5, "UA_vsc": 1}, "R134a", 290000])",
         "dialog parameter 0, field \"b\", must be a number", 2},
        {"no structure", R"([60, "R134a", 290000])", "dialog parameter 0 must be a structure", 2},
        {"guess that is no number", R"([{"a": 60, "b": 1.4, "c": 0.04, "St": 1e-5, "UA_vsc": 1}, "R134a", "low"])",
         "dialog parameter 2 must be a number", 2},
        {"unknown fluid", R"([{"a": 60, "b": 1.4, "c": 0.04, "St": 1e-5, "UA_vsc": 1}, "R134y", 290000])",
         "does not know the fluid \"R134y\"", 2},
        {"too few parameters", R"([{"a": 60, "b": 1.4, "c": 0.04, "St": 1e-5, "UA_vsc": 1}, "R134a"])",
         "takes 3 dialog parameters", 2},
    };
    std::vector<Bad> all(std::begin(cases), std::end(cases));
    const std::string fields[] = {"a", "b", "c", "St", "UA_vsc"};
    std::vector<std::string> without(std::size(fields)), messages(std::size(fields));
    for (std::size_t k = 0; k < std::size(fields); ++k) {
        std::string s = "[{";
        for (const std::string &f : fields)
            if (f != fields[k]) s += (s.size() > 2 ? ", \"" : "\"") + f + "\": 1";
        without[k] = s + "}, \"R134a\", 290000]";
        messages[k] = "dialog parameter 0 has no field \"" + fields[k] + "\"";
        all.push_back({"no field", without[k].c_str(), messages[k].c_str(), 2});
    }
    for (const Bad &b : all) {
        const auto dir = kvtest::scratch_dir("compressor_bad");
        kvtest::write_file(dir / "model.json", std::string(R"({"solver": {"stop_time": 1, "step": 1}, "blocks": {)") +
                                                   R"("comp": {"sfunction": "Compressor", "parameters": )" + b.parameters +
                                                   R"(, "inputs": [[50, 1016600, 0.006, 403100, 298.15]]}}})");
        auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' --quiet");
        EXPECT_EQ(r.exit_code, b.exit_code) << b.what << "\n" << r.err;
        EXPECT_NE(r.err.find("block 'comp' (Compressor)"), std::string::npos) << b.what << "\n" << r.err;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << b.what << "\n" << r.err;
    }
}

} // namespace
