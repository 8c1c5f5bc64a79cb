// Initial states that cannot start: the Condenser says why its zones do not
// fit, with the numbers, and a run that fails at its first step after such
// a warning points to --start steady, which runs the same model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "bound_properties.hpp"
#include "condenser_diagnosis.h"
#include "condenser_model.h"
#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

// ---- the diagnosis at the coil of examples/condenser.json ------------------

struct Coil {
    CondenserParameters p;
    // The order is that of the X_ indices: L1, P, h3, L3, gamma. L3 = 0.07 leaves 1 - L3 = 0.93 of
    // the tube free, the limit that several expected messages quote.
    double x[N_CONDENSER_STATES] = {0.155, 1011600, 249500, 0.07, 0.911};
    // Mass flow, enthalpy and pressure at the inlet. The inlet pressure lies 5000 Pa above the
    // state's P, so messages about the inlet and about the zone quote slightly different
    // saturation values.
    RefrigerantInlet r = {0.006, 446300, 1016600};
    SecondaryInlet s = {303.15, 0.3, 101325};
    Coil()
    {
        // The fields are set first because condenser_geometry(p), called last, works on them. A
        // case that changes p afterwards, as those with alfa1 do, does not run it again.
        p.N_pasos = 4;
        p.N_tubos = 4;
        p.L_tubos = 0.7;
        p.D_tubos = 0.008;
        p.alfa1 = 200;
        p.alfa2 = 600;
        p.alfa3 = 300;
        // The names are fixed character arrays; snprintf with sizeof keeps each write inside its
        // array and ends it with a zero.
        std::snprintf(p.tipo_intercambiador, sizeof p.tipo_intercambiador, "CRO_UNMIX_MIX_1");
        std::snprintf(p.refrigerant, sizeof p.refrigerant, "R134a");
        std::snprintf(p.secondary, sizeof p.secondary, "Air");
        condenser_geometry(p);
    }
    // The state's own L1 is the solver's starting point, so changing x[X_L1] changes where the
    // search begins and not only the state. The result can be SEARCH_FAILED instead of a length.
    double solved_L1() const { return solve_vapour_zone_length(x[X_L1], x, r, s, p, coolprop()); }
    std::string why(bool at_start = true) const
    {
        // The length is solved afresh at each call, so it belongs to whatever a case has just
        // changed in the coil.
        return vapour_zone_diagnosis(solved_L1(), x, r, s, p, coolprop(), at_start);
    }
};

std::string pascal_up(double P) { return std::to_string(static_cast<long long>(std::ceil(P))) + " Pa"; }

// Changes one coil that works, a case at a time, and checks both the cause named and the advice
// given, including advice that must not appear because it would not help there.
TEST(CondenserDiagnosis, EachCauseIsNamedWithItsNumbers)
{
    // Saturation pressure of R134a at 45 C, taken from the same property functions the diagnosis
    // receives, so the pascal figure follows the library in use. The 11.60 bar in the texts is
    // fixed.
    const double P_sat_45 = coolprop()("P", "T", 318.15, "Q", 0.0, "R134a");
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas below cannot capture anything; a case works on
        // the coil it is handed.
        void (*change)(Coil &);
        bool at_start;
        std::vector<std::string> says, not_says;
    };
    // Advice depends on the moment and on the cause. Later in a run (at_start false) the initial
    // pressure can no longer be chosen, so it is not mentioned. Air at 120 C is above the critical
    // temperature of 101.06 C, where no saturation pressure exists to recommend, so "raise" must
    // be absent. In the vapour-zone case, 162.1 W over 0.006 kg/s is about 27 kJ/kg to remove, and
    // alfa1 = 20, a tenth of the coil's own value, passes only 124.3 W. The starved evaporator is
    // blamed only with the much hotter inlet.
    const std::vector<Case> cases = {
        {"the example's own state fits", [](Coil &) {}, true, {}, {}},
        {"air at 45 C, above the condensing temperature", [](Coil &c) { c.s.T_si = 318.15; }, true,
         {"is 39.82 C, not above the secondary fluid's inlet temperature of 45.00 C",
          "raise Condenser_P_inicial above " + pascal_up(P_sat_45) + " (11.60 bar), the saturation pressure at 45.00 C",
          "and the inlet pressure with it (input port 0 element 3, now 1016600 Pa)"},
         {}},
        {"the same later in a run", [](Coil &c) { c.s.T_si = 318.15; }, false,
         {"the mean pressure must stay above " + pascal_up(P_sat_45)}, {"Condenser_P_inicial", "inlet pressure with it"}},
        {"the inlet pressure already high enough", [](Coil &c) { c.s.T_si = 318.15; c.r.P_in = 1.2e6; }, true,
         {"raise Condenser_P_inicial above"}, {"inlet pressure with it"}},
        {"air beyond the critical temperature", [](Coil &c) { c.s.T_si = 393.15; }, true,
         {"120.00 C is beyond the saturation line of R134a (critical temperature 101.06 C)"}, {"raise"}},
        {"a two-phase inlet", [](Coil &c) { c.r.h_in = 400000; }, true,
         {"The refrigerant enters two-phase (quality 0.881): h_in = 400000 J/kg at p_in = 1016600 Pa (10.17 bar) is "
          "not above the saturated vapour's 419429 J/kg",
          "raise h_in above 419429 J/kg", "an evaporator that floods"},
         {}},
        {"a liquid inlet", [](Coil &c) { c.r.h_in = 250000; }, true,
         {"The refrigerant enters as liquid", "raise h_in above 419429 J/kg"}, {}},
        {"a liquid zone that fills the tube", [](Coil &c) { c.x[X_L3] = 1.2; }, true,
         {"The liquid zone fills the tube (L3 = 1.2)", "give Condenser_L3_inicial below 1"}, {}},
        {"a vapour zone longer than the tube", [](Coil &c) { c.p.alfa1 = 20; }, true,
         {"needs m_r (h_in - h_v) = 162.1 W, more than the 124.3 W a vapour zone over the whole length beside the "
          "liquid zone (1 - L3 = 0.93) passes",
          "alfa1 = 20 W/(m2 K)", "Condenser_L3_inicial"},
         {"an evaporator the expansion valve starves"}},
        {"the same with a discharge at 158 C, from a starved evaporator",
         [](Coil &c) { c.p.alfa1 = 20; c.r.h_in = 545000; }, true,
         {"more than the", "The inlet vapour is 118.0 K above its condensing temperature",
          "an evaporator the expansion valve starves", "open the valve, or slow the compressor"},
         {}},
        {"the solver started at its lower end", [](Coil &c) { c.x[X_L1] = VAPOUR_ZONE_SEARCH_LOWER_END; }, true,
         {"The solver starts from the state L1 = 0.01, not above the lower end 0.01",
          "give Condenser_L1_inicial above 0.01, at most 1 - L3 = 0.93"},
         {}},
    };
    for (const Case &c : cases) {
        // A new coil for each case, so no change carries over to the next.
        Coil coil;
        c.change(coil);
        const std::string why = coil.why(c.at_start);
        // An empty `says` means the diagnosis must be silent. The loops below would check nothing
        // for such a case.
        if (c.says.empty()) {
            EXPECT_EQ(why, "") << c.what;
        }
        for (const std::string &s : c.says) EXPECT_NE(why.find(s), std::string::npos) << c.what << ": " << why;
        for (const std::string &s : c.not_says) EXPECT_EQ(why.find(s), std::string::npos) << c.what << ": " << why;
    }
}

// The too-long check uses the solver's own balance at 1 - L3: over a range
// of vapour-zone coefficients it speaks exactly where the solver's length
// leaves the tube.
TEST(CondenserDiagnosis, TheTooLongCheckAgreesWithTheSolver)
{
    // Counts of both outcomes, checked at the end: if the whole range fell on one side, the
    // agreement would hold without the boundary ever being crossed.
    int longer = 0, fits = 0;
    // 21 values from 10 to 60. The step of 2.5 is exact in binary, so the last value is reached
    // without rounding trouble.
    for (double alfa1 = 10; alfa1 <= 60; alfa1 += 2.5) {
        Coil coil;
        coil.p.alfa1 = alfa1;
        const double L1 = coil.solved_L1();
        // A failed search returns a marker and no length, and comparing that with 1 - L3 would
        // mean nothing.
        ASSERT_NE(L1, SEARCH_FAILED) << alfa1;
        const bool outside = L1 > 1.0 - coil.x[X_L3];
        (outside ? longer : fits) += 1;
        // The length just solved is handed over, so the diagnosis and `outside` judge the same
        // figure.
        const std::string why = vapour_zone_diagnosis(L1, coil.x, coil.r, coil.s, coil.p, coolprop(), true);
        EXPECT_EQ(why.find("Desuperheating the inlet vapour") != std::string::npos, outside)
            << "alfa1 = " << alfa1 << ", L1 = " << L1 << ": " << why;
    }
    EXPECT_GT(longer, 0);
    EXPECT_GT(fits, 0);
}

// Where a vapour zone over the whole free length passes only a little less
// than desuperheating needs, the two figures differ by far less than the
// watt's tenth: the message shows as many decimals as tell them apart.
TEST(CondenserDiagnosis, TheTooLongFiguresAreShownApart)
{
    // SEARCH_FAILED is passed in place of a solved length, so the diagnosis has no length to judge
    // by and must find the too-long zone from the heat balance alone.
    auto why = [](double alfa1) {
        Coil coil;
        coil.p.alfa1 = alfa1;
        return vapour_zone_diagnosis(SEARCH_FAILED, coil.x, coil.r, coil.s, coil.p, coolprop(), true);
    };
    auto speaks = [&](double alfa1) { return why(alfa1).find("Desuperheating") != std::string::npos; };
    double lo = 10, hi = 60; // too long at lo, not at hi
    // The bisection needs a bracket: the message present at one end and absent at the other.
    ASSERT_TRUE(speaks(lo));
    ASSERT_FALSE(speaks(hi));
    // Each pass halves the bracket, and both uses of the midpoint read the old ends. From a width
    // of 50 it takes 19 passes to get under 1e-4 (50 / 524288), so 40 is only a cap. `lo` moves
    // only to points where the message appears, so the text taken at `lo` has it.
    for (int i = 0; i < 40 && hi - lo > 1e-4; ++i) (speaks(0.5 * (lo + hi)) ? lo : hi) = 0.5 * (lo + hi);
    // Kept in a named string because the match results point into it and are read afterwards.
    const std::string text = why(lo);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("= ([0-9.]+) W, more than the ([0-9.]+) W"))) << text;
    // The figures are compared as printed: two that rounded to the same text would fail here,
    // although the underlying values differ.
    EXPECT_GT(std::stod(m[1]), std::stod(m[2])) << text;
    // Equal length means the same number of decimals, the two figures being alike before the
    // point.
    EXPECT_EQ(m[1].length(), m[2].length()) << text;
}

// ---- kelvarn run on the cycle ---------------------------------------------

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // Replaces every occurrence and returns the changed copy. `from` must not be empty, as an
    // empty text is found at every position and the loop would not end.
    std::size_t at = 0;
    int n = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Goes on after the inserted text, so a `to` that contains `from` is not replaced again.
        at += to.size();
        ++n;
    }
    // An edit that finds nothing would leave the example unchanged and the test checking the wrong
    // model, so it is reported as a failure; the text is still returned.
    EXPECT_GT(n, 0) << "no " << from;
    return text;
}

// examples/cycle.json over its first 2 s, changed as `change` says.
std::string cycle_variant(const std::string &name, std::string (*change)(std::string))
{
    std::string model = kvtest::read_file(KELVARN_SOURCE_DIR "/examples/cycle.json");
    // The edit matches the example's exact spelling and spacing, so reformatting that file makes
    // `replaced` report it.
    model = replaced(model, "\"stop_time\": 120", "\"stop_time\": 2");
    model = change(model);
    const auto path = kvtest::scratch_dir("startup_" + name) / "model.json";
    kvtest::write_file(path, model);
    return path.string();
}

// For each variation a plain run must fail with the reason and the hint, and then the very command
// hinted at must succeed on the same model file.
TEST(StartUp, AnInitialStateThatCannotStartSaysWhyAndPointsToASteadyStart)
{
    struct Case {
        const char *name;
        std::string (*change)(std::string);
        std::vector<std::string> says;
    };
    // The two cases reach the failure differently: with air at 45 C the length solver gives up and
    // marks it with -1, while with R410A it finds a length, but a negative one. R410A keeps the
    // pressure written for R134a, at which it condenses at only 7.55 C, below the air's 30 C.
    const Case cases[] = {
        {"air_45C",
         [](std::string m) { return replaced(m, "[ 303.15, 0.3, 101325 ]", "[ 318.15, 0.3, 101325 ]"); },
         {"vapour-zone length solver gave up (output 0 element 18 = -1)",
          "is 39.82 C, not above the secondary fluid's inlet temperature of 45.00 C, so no heat can leave the "
          "refrigerant: raise Condenser_P_inicial above 1159925 Pa (11.60 bar)"}},
        {"R410A", [](std::string m) { return replaced(m, "\"R134a\"", "\"R410A\""); },
         {"found the length fraction -0.428587, outside [0, 1 - L3] = [0, 0.93]",
          "is 7.55 C, not above the secondary fluid's inlet temperature of 30.00 C",
          "raise Condenser_P_inicial above 1889146 Pa (18.89 bar)"}},
    };
    for (const Case &c : cases) {
        const std::string model = cycle_variant(c.name, c.change);
        const auto csv = kvtest::scratch_dir(std::string("startup_out_") + c.name) / "out.csv";
        const auto failed = kvtest::run_kelvarn("run '" + model + "' -o '" + csv.string() + "'");
        // Exit code 1 is a run that started and then failed.
        EXPECT_EQ(failed.exit_code, 1) << c.name << ": " << failed.err;
        for (const std::string &s : c.says) EXPECT_NE(failed.err.find(s), std::string::npos) << c.name << ": " << failed.err;
        EXPECT_NE(failed.err.find("gave a non-finite derivative at t = 0 s: dx/dt of its state 1 is nan at the major "
                                  "step. Continuous states: block 'condenser' (Condenser) 5 states from index 0. The "
                                  "block 'condenser' (Condenser) warned about its state at t = 0 s (above) before "
                                  "failing at the first step"),
                  std::string::npos)
            << c.name << ": " << failed.err;
        // The hint repeats the model path as it was given, so that the command can be copied.
        EXPECT_NE(failed.err.find("`kelvarn run " + model + " --start steady` starts the run at the model's equilibrium"),
                  std::string::npos)
            << c.name << ": " << failed.err;
        // The row of t = 0 stays.
        EXPECT_NE(failed.err.find("the results keep 1 rows, up to t = 0 s"), std::string::npos) << failed.err;

        // Writes to the same result file as the failed run, whose messages have all been checked
        // by now.
        const auto steady = kvtest::run_kelvarn("run '" + model + "' --start steady -o '" + csv.string() + "'");
        ASSERT_EQ(steady.exit_code, 0) << c.name << ": " << steady.err;
        EXPECT_EQ(steady.err.find("warning"), std::string::npos) << c.name << ": " << steady.err;
        const kvtest::Csv rows = kvtest::parse_csv(kvtest::read_file(csv.string()));
        // Guards the use of the last row below.
        ASSERT_GE(rows.rows.size(), 5u) << c.name;
        EXPECT_EQ(rows.rows.back()[0], 2.0) << c.name;
        // At rest the condenser's refrigerant is warmer than its air.
        const double T_si = c.name == std::string("air_45C") ? 318.15 : 303.15;
        // condenser.1[1] is the condenser's pressure P; the saturation temperature at it, for the
        // fluid of the case, is what must lie above the air.
        const double P = rows.at(rows.rows.size() - 1, "condenser.1[1]");
        EXPECT_GT(coolprop()("T", "P", P, "Q", 0.0, c.name == std::string("R410A") ? "R410A" : "R134a"), T_si)
            << c.name;
    }
}

// The counterpart of the test above: the hint needs a warning from the failing block first. A
// derivative that is NaN with no such warning gives no reason to blame the initial state, so the
// failure is reported without suggesting a steady start.
TEST(StartUp, NoHintWithoutTheBlocksWarningFirst)
{
    // A block whose derivative is NaN from the start, silently.
    const auto dir = kvtest::scratch_dir("startup_silent");
    kvtest::write_file(dir / "model.json", R"({"solver": {"stop_time": 1, "output_interval": 0.5},
        "blocks": {"bad": {"sfunction": "NanDerivative", "parameters": [0]}}})");
    const auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' -o '" +
                                       (dir / "out.csv").string() + "' --plugins '" KELVARN_TEST_PLUGIN_DIR "'");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("block 'bad' (NanDerivative) gave a non-finite derivative at t = 0 s"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("--start steady"), std::string::npos) << r.err;
}

} // namespace
