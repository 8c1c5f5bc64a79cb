// The Condenser's dynamics as the host drives them: the plug-in's
// derivative and update methods called in-process on one block record, and
// the examples run by the kelvarn program to a steady state and through
// both mode switches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bound_properties.hpp"
#include "condenser_dynamics.h"
#include "condenser_inventory.hpp"
#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"
#include "mx_array.hpp"
#include "plugin.hpp"
#include "sfunction_block.hpp"

namespace {

using json = nlohmann::ordered_json;

// The air-cooled coil of examples/condenser.json.
json geometry()
{
    return json::parse(R"({"N_pasos": 4, "N_tubos": 4, "L_tubos": 0.7, "D_tubos": 0.008, "kperd": 0,
                           "alfa1": 200, "alfa2": 600, "alfa3": 300, "tipo_intercambiador": "CRO_UNMIX_MIX_1"})");
}
const json settings = json::parse(R"({"Lmin": 0.02, "Lmin_gamma": 0.02, "Kh": 0.1, "Kgamma": 0})");
constexpr double LMIN = 0.02;

json initial(double L1, double P, double h3, double L3, double gamma, double mode)
{
    return {{"Condenser_L1_inicial", L1}, {"Condenser_P_inicial", P}, {"Condenser_h3_inicial", h3},
            {"Condenser_L3_inicial", L3}, {"Condenser_gamma_inicial", gamma}, {"Condenser_mode", mode}};
}

// One Condenser block record, driven method by method.
struct CondenserBlock {
    kv::SimClock clock;
    kv::PluginLoader loader{{KELVARN_BUILD_DIR "/plugins"}};
    std::unique_ptr<kv::SFunctionBlock> b;
    double refrigerant[4] = {0.006, 0.006, 446300, 1016600};
    double secondary[3] = {303.15, 0.3, 101325};

    explicit CondenserBlock(const json &start)
    {
        std::vector<kv::MxPtr> p;
        for (const json &v : {geometry(), json("R134a"), json("Air"), start, settings})
            p.push_back(kv::mx_from_json(v, "parameter"));
        b = std::make_unique<kv::SFunctionBlock>("condenser", clock, loader.load("Condenser"), std::move(p), "test");
        b->configure({4, 3});
        for (int i = 0; i < 4; ++i) b->inputs[0].signals[i] = &refrigerant[i];
        for (int i = 0; i < 3; ++i) b->inputs[1].signals[i] = &secondary[i];
        b->start();
        b->initialize_conditions();
    }
    // The block's own record (its parameters, kept through PWork) goes
    // with mdlTerminate, as at the end of a run.
    ~CondenserBlock() { b->terminate(); }
    CondenserBlock(const CondenserBlock &) = delete;
    CondenserBlock &operator=(const CondenserBlock &) = delete;
    std::vector<double> &x() { return b->x; }
    std::vector<double> &port(int p) { return b->outputs_[p]; }
    double mode() const { return b->xd[0]; }
};

TEST(CondenserPlugin, EnteringThreeZonesHoldsTheChargeAndTheFloorStays)
{
    // Two zones, filling (less leaves than enters), the two-phase zone
    // holding less vapour than a completely condensing one, and a liquid
    // zone left shorter than Lmin by the last three-zone phase.
    CondenserBlock c(initial(0.16, 1000000, 252000, 0.01, 0.86, 2));
    c.refrigerant[1] = 0.0055;
    c.b->outputs();
    c.b->derivatives();
    ASSERT_LT(c.b->dx[X_GAMMA], 0.0) << "the void fraction must be falling for the switch";
    for (int i = 0; i < N_CONDENSER_STATES; ++i) EXPECT_EQ(c.port(2)[i], c.b->dx[i]) << "port 2, state " << i;
    c.b->update();
    EXPECT_EQ(c.mode(), 1.0);
    EXPECT_EQ(c.port(3)[0], 1.0);
    EXPECT_GE(c.x()[X_L3], LMIN) << "the liquid zone that holds the excess liquid is at least Lmin";

    // No reset request: the derivative calls leave L3 where the update put it.
    const double L3 = c.x()[X_L3];
    c.b->outputs();
    c.b->derivatives();
    EXPECT_EQ(c.x()[X_L3], L3);
    EXPECT_EQ(c.b->dx[X_L1], 0.0);
    EXPECT_EQ(c.b->dx[X_GAMMA], 0.0);

    // The floor: no liquid zone shorter than nothing.
    for (double bad : {0.0, -0.1}) {
        c.x()[X_L3] = bad;
        c.b->derivatives();
        EXPECT_EQ(c.x()[X_L3], LMIN) << "L3 " << bad;
    }
    c.x()[X_L3] = NAN;
    c.b->derivatives();
    EXPECT_TRUE(std::isnan(c.x()[X_L3])) << "a NaN L3 is no length to floor";
}

TEST(CondenserPlugin, EnteringTwoZonesKeepsTheZoneBoundaryAndVoidFractionTheOutputsUsed)
{
    // Three zones, emptying, the liquid zone below Lmin.
    CondenserBlock c(initial(0.155, 1000000, 251800, 0.019, 0.911, 1));
    c.refrigerant[1] = 0.0065;
    c.b->outputs();
    c.b->derivatives();
    ASSERT_LT(c.b->dx[X_L3], 0.0);
    const double L1_used = c.port(0)[Y_L1_USED], gamma_used = c.port(0)[Y_GAMMA_USED];
    ASSERT_GT(std::fabs(L1_used - 0.155), 1e-3) << "the solver's L1 differs from the state's";
    c.b->update();
    ASSERT_EQ(c.mode(), 2.0);
    c.b->outputs();
    EXPECT_EQ(c.port(0)[Y_L1_USED], L1_used);
    EXPECT_EQ(c.port(0)[Y_GAMMA_USED], gamma_used);
    EXPECT_EQ(c.x()[X_L1], L1_used);
    EXPECT_EQ(c.x()[X_GAMMA], gamma_used);
    EXPECT_EQ(c.x()[X_L3], 0.019) << "L3 stays for the two-zone phase";
}

TEST(CondenserPlugin, ModeWithoutModelWritesNothingAndWarnsOnce)
{
    CondenserBlock c(initial(0.155, 1011600, 249500, 0.07, 0.911, 3));
    EXPECT_EQ(c.port(3)[0], 3.0);
    c.b->outputs();
    for (int p = 0; p < 3; ++p)
        for (double v : c.port(p)) EXPECT_EQ(v, 0.0) << "port " << p;
    const std::vector<double> rates = {1, 2, 3, 4, 5};
    c.b->dx = rates;
    c.b->derivatives();
    EXPECT_EQ(c.b->dx, rates) << "the derivatives are left as they are";
    for (double v : c.port(2)) EXPECT_EQ(v, 0.0);

    c.clock.t = 12.5;
    testing::internal::CaptureStderr();
    c.b->update();
    c.clock.t = 13;
    c.b->outputs();
    c.b->update();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.mode(), 0.0);
    EXPECT_EQ(c.port(3)[0], 0.0);
    EXPECT_NE(said.find("warning: block 'condenser' (Condenser): operating mode 3 is neither 1"), std::string::npos)
        << said;
    EXPECT_NE(said.find("t = 12.5 s"), std::string::npos) << said;
    EXPECT_EQ(said.find("warning", said.find("warning") + 1), std::string::npos) << "once: " << said;
}

// --- Runs of the examples -----------------------------------------------------

json read_example(const std::string &name)
{
    return json::parse(kvtest::read_file(KELVARN_SOURCE_DIR "/examples/" + name), nullptr, true, true);
}

// Runs a model in the build folder; its CSV, or a failure.
kvtest::Csv run(const json &model, const std::string &name, kvtest::Result *result = nullptr)
{
    const auto dir = kvtest::scratch_dir("condenser_run_" + name);
    kvtest::write_file(dir / "model.json", model.dump(2));
    const kvtest::Result r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' -o '" +
                                                 (dir / "out.csv").string() + "' --quiet");
    if (result) *result = r;
    else EXPECT_EQ(r.exit_code, 0) << r.err;
    return kvtest::parse_csv(kvtest::read_file((dir / "out.csv").string()));
}

std::string col(int port, int i) { return "condenser." + std::to_string(port) + "[" + std::to_string(i) + "]"; }

// The refrigerant volume of the examples' coil (16 tubes of 0.7 m, 8 mm bore).
double coil_volume()
{
    CondenserParameters p;
    p.N_pasos = 4, p.N_tubos = 4, p.L_tubos = 0.7, p.D_tubos = 0.008;
    condenser_geometry(p);
    return p.V;
}

// The charge and energy of the cycle's condenser from its recorded rows,
// its inlet as the condenser_inlet memory recorded it.
kvtest::Balance cycle_condenser_balance(const kvtest::Csv &csv)
{
    kvtest::InputSource in[4];
    for (int i = 0; i < 4; ++i) in[i].column = "condenser_inlet.0[" + std::to_string(i) + "]";
    return kvtest::zone_balance(csv, "condenser", in, coil_volume(), "R134a", coolprop());
}

// The block keeps the rates' system of its last derivative call and solves
// it again where the states, inputs and outputs are the ones it came from:
// its rates are then the rates computed afresh, bit for bit, and an input
// or state that moved between two calls is computed afresh too.
TEST(CondenserPlugin, KeptRatesAreTheRatesComputedAfreshAndFollowWhatMoved)
{
    CondenserParameters p;
    p.N_pasos = 4, p.N_tubos = 4, p.L_tubos = 0.7, p.D_tubos = 0.008;
    p.alfa1 = 200, p.alfa2 = 600, p.alfa3 = 300, p.Lmin = LMIN, p.Lmin_gamma = 0.02, p.Kh = 0.1;
    std::snprintf(p.tipo_intercambiador, NAME_BUFFER_SIZE, "CRO_UNMIX_MIX_1");
    std::snprintf(p.refrigerant, NAME_BUFFER_SIZE, "R134a");
    std::snprintf(p.secondary, NAME_BUFFER_SIZE, "Air");
    condenser_geometry(p);
    const struct {
        const char *what;
        json start;
    } cases[] = {{"three zones", initial(0.155, 1011600, 249500, 0.07, 0.911, 1)},
                 {"two zones", initial(0.16, 1000000, 252000, 0.01, 0.86, 2)}};
    for (const auto &k : cases) {
        CondenserBlock c(k.start);
        auto afresh = [&] {
            std::vector<double> dx(N_CONDENSER_STATES);
            const SecondaryInlet s = {c.secondary[0], c.secondary[1], c.secondary[2]};
            if (c.mode() == 1.0)
                three_zone_derivatives(dx.data(), c.x().data(), c.refrigerant, s, c.port(0).data(), InletDrift{}, p,
                                       coolprop());
            else
                two_zone_derivatives(dx.data(), c.x().data(), c.refrigerant, c.port(0).data(), InletDrift{}, p,
                                     coolprop());
            return dx;
        };
        c.b->outputs();
        c.b->derivatives();
        const std::vector<double> first = c.b->dx;
        EXPECT_EQ(first, afresh()) << k.what;
        c.b->derivatives();
        EXPECT_EQ(c.b->dx, first) << k.what << ": asked again";
        // Without a new output call: the inlet enthalpy, then a state.
        c.refrigerant[2] += 2000;
        c.b->derivatives();
        EXPECT_EQ(c.b->dx, afresh()) << k.what << ": h_in moved";
        EXPECT_NE(c.b->dx[X_P], first[X_P]) << k.what << ": h_in moved";
        const std::vector<double> moved_input = c.b->dx;
        c.x()[X_P] += 100;
        c.b->derivatives();
        EXPECT_EQ(c.b->dx, afresh()) << k.what << ": P moved";
        EXPECT_NE(c.b->dx[X_P], moved_input[X_P]) << k.what << ": P moved";
    }
}

TEST(CondenserRun, ConstantInputsSettleWhereTheZoneHeatFlowsBalanceTheRefrigerant)
{
    // The example as it is, and started with 38 kPa more pressure (more
    // refrigerant inside, which ends up as a longer liquid zone).
    // The three-zone balances hold the refrigerant to 2e-4 of it where the
    // pressure stays put; a transient loses or gains more (see the README:
    // the vapour zone's length follows its heat balance, not its mass
    // balance), here 1.3 %.
    struct Case {
        const char *what;
        double P0, mass_tolerance;
    };
    for (const Case &k : {Case{"as given", 1011600, 2e-4}, Case{"higher start pressure", 1050000, 2e-2}}) {
        json model = read_example("condenser.json");
        json &c = model["blocks"]["condenser"];
        c["parameters"][3]["Condenser_P_inicial"] = k.P0;
        const kvtest::Csv csv = run(model, k.P0 == 1011600 ? "steady" : "steady_high");
        ASSERT_GT(csv.rows.size(), 100u) << k.what;
        const std::size_t end = csv.rows.size() - 1, mid = end / 2;
        ASSERT_EQ(csv.at(end, "time"), 600.0);
        ASSERT_GE(csv.at(mid, "time"), 300.0);

        // Over the last five minutes the states stand still, within what
        // CVODE's tolerances (rtol 1e-6) let them creep.
        EXPECT_NEAR(csv.at(end, col(1, X_P)), csv.at(mid, col(1, X_P)), 5.0) << k.what << ": P, Pa";
        EXPECT_NEAR(csv.at(end, col(1, X_H3)), csv.at(mid, col(1, X_H3)), 1.0) << k.what << ": h3, J/kg";
        EXPECT_NEAR(csv.at(end, col(1, X_L3)), csv.at(mid, col(1, X_L3)), 2e-5) << k.what << ": L3";
        EXPECT_EQ(csv.at(end, col(3, 0)), 1.0) << k.what;

        // The secondary side takes what the refrigerant gives up, to 1e-6.
        const double Q = csv.at(end, col(0, Y_Q1)) + csv.at(end, col(0, Y_Q2)) + csv.at(end, col(0, Y_Q3));
        const double Q_ref = csv.at(end, col(0, Y_Q_REF));
        EXPECT_NEAR(Q, Q_ref, 1e-6 * Q_ref) << k.what;
        EXPECT_GT(csv.at(end, col(0, Y_SUBCOOLING)), 1.0) << k.what;

        // The refrigerant held stays what it was.
        kvtest::InputSource in[4];
        for (int i = 0; i < 4; ++i) in[i].value = c["inputs"][0][i];
        const kvtest::Balance m = kvtest::zone_balance(csv, "condenser", in, coil_volume(), "R134a", coolprop());
        EXPECT_EQ(m.inflow, 0.0);
        EXPECT_LT(std::fabs(m.mass_error()), k.mass_tolerance * m.start.M)
            << k.what << ": " << m.start.M << " kg at the start, " << m.end.M << " kg at the end";
    }
}

TEST(CondenserRun, SwitchingExampleLosesAndFormsItsLiquidZone)
{
    const kvtest::Csv csv = run(read_example("condenser_switching.json"), "switching");
    ASSERT_GT(csv.rows.size(), 400u);
    EXPECT_EQ(csv.at(csv.rows.size() - 1, "time"), 400.0);

    std::vector<double> modes;
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const double m = csv.at(r, col(3, 0));
        if (modes.empty() || modes.back() != m) modes.push_back(m);
        for (int i = 0; i < N_CONDENSER_STATES; ++i)
            ASSERT_TRUE(std::isfinite(csv.at(r, col(1, i)))) << "t = " << csv.at(r, "time") << ", state " << i;
        for (int i = 0; i < N_CONDENSER_OUTPUTS; ++i)
            ASSERT_TRUE(std::isfinite(csv.at(r, col(0, i)))) << "t = " << csv.at(r, "time") << ", output " << i;
        EXPECT_GT(csv.at(r, col(1, X_L3)), 0.0);
        EXPECT_LT(csv.at(r, col(0, Y_L1_USED)) + csv.at(r, col(1, X_L3)), 1.0);
    }
    EXPECT_EQ(modes, (std::vector<double>{1, 2, 1}));

    // Each switch is a pair of rows at one time: before and after the update.
    int switches = 0;
    for (std::size_t r = 1; r < csv.rows.size(); ++r) {
        if (csv.at(r, "time") != csv.at(r - 1, "time")) continue;
        ++switches;
        const double from = csv.at(r - 1, col(3, 0)), to = csv.at(r, col(3, 0));
        if (from == 1 && to == 2) {
            // The zone boundary and the void fraction do not jump.
            EXPECT_EQ(csv.at(r, col(0, Y_L1_USED)), csv.at(r - 1, col(0, Y_L1_USED)));
            EXPECT_EQ(csv.at(r, col(0, Y_GAMMA_USED)), csv.at(r - 1, col(0, Y_GAMMA_USED)));
            EXPECT_LT(csv.at(r - 1, col(1, X_L3)), LMIN);
        } else {
            EXPECT_EQ(from, 2);
            EXPECT_EQ(to, 1);
            EXPECT_GE(csv.at(r, col(1, X_L3)), LMIN) << "the liquid zone starts at Lmin or longer";
        }
    }
    EXPECT_EQ(switches, 2);
}

TEST(CondenserRun, RatesThatAreNotFiniteStopTheRunNamingBlockStateAndTime)
{
    // Two zones that fill the whole tube: no two-phase zone is left (L1 +
    // L3 = 1), and its balances divide by its length.
    json model = read_example("condenser.json");
    model["blocks"]["condenser"]["parameters"][3] = initial(0.75, 1011600, 249500, 0.25, 0.911, 2);
    kvtest::Result r;
    run(model, "no_two_phase", &r);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("block 'condenser' \\(Condenser\\) gave a non-finite derivative "
                                                    "at t = 0 s: dx/dt of its state [0-4] is")))
        << r.err;
}

TEST(CondenserRun, NearTheCriticalPressureTheOutputsThatAreNotNumbersAreNamedWithTheCause)
{
    // R410A condensing at 48.4 bar against 45 degC air (the cycle at 90
    // rev/s and half open, 6 s after its speed step): the pressure still
    // rises, and within 1.3 % of the critical pressure the property library
    // gives no liquid temperature; the outlet temperature and subcooling are
    // not numbers, then the rates. The block says which, and why, once.
    json model = read_example("condenser.json");
    json &c = model["blocks"]["condenser"];
    c["parameters"][1] = "R410A";
    c["parameters"][3] = initial(0.155, 4837281, 336302, 0.0874, 0.911, 1);
    c["inputs"] = json::parse("[[0.011623, 0.011623, 554794, 4837147], [318.15, 0.3, 101325]]");
    model["solver"] = json::parse(R"({"stop_time": 1, "output_interval": 0.01})");
    kvtest::Result r;
    run(model, "near_critical", &r);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("warning: block 'condenser' (Condenser): at t = 0.0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("output 0 elements 1, 2 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" not numbers, at L1 = 0.155, P = 48"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("% of R410A's critical pressure 49.01 bar"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("More secondary flow"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("warning", r.err.find("warning") + 1), std::string::npos) << "once: " << r.err;
    EXPECT_NE(r.err.find("gave a non-finite derivative"), std::string::npos) << r.err;
    // The run's last line points back at the warning.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("The block 'condenser' \\(Condenser\\) warned about its state at "
                                                    "t = 0\\.0[0-9]* s \\(above\\): that line says what is "
                                                    "inconsistent and what to change")))
        << r.err;
}

TEST(CondenserRun, AVoidFractionOutsideZeroToOneIsNamedWithItsCause)
{
    // Two zones whose mean void fraction, a state, has left (0, 1): the
    // outputs and rates stay numbers, so only the block can say that the
    // run has no physical state. The states are those two envelope runs of
    // the closed cycle reached (condenser_inlet at the condenser's own
    // pressure): R410A against 20 degC air with the valve wide open at
    // 40 rev/s, whose condensing temperature sinks to within a kelvin of the
    // air, so that nothing condenses; R32 against 45 degC air at 99.9 % of
    // its critical pressure after the speed step, where gamma fell below 0.
    struct Case {
        const char *name, *fluid;
        double x[5], m_r, h_in, p_in, T_si;
        std::vector<std::string> said;
    } cases[] = {
        {"all_vapour", "R410A", {0.5010577425085697, 1472865.6630867096, 245338.12738978383, 0.04364750048395459,
                                 1.0015743165568631},
         0.0034992696383765965, 517271.81975297135, 1472865.6630867096, 293.15,
         {"the two zones' mean void fraction gamma = 1.001574 (state 4) is not below 1: the two-phase zone holds no "
          "liquid",
          "The two-phase zone condenses almost nothing: it passes Q2 = ", "only 0.6",
          " K above the secondary fluid's inlet temperature of 20.00 C",
          "close the expansion valve or raise the compressor speed"}},
        {"near_critical", "R32", {0.9151929827129367, 5778617.615986403, 388090.499074055, 0.015935610866291635,
                                  -0.456800674500278},
         0.010462415700051986, 705500.7673127888, 5778594.745433547, 318.15,
         {"gamma = -0.4568007 (state 4) is not above 0: the two-phase zone holds no vapour",
          "% of R32's critical pressure 57.8", "More secondary flow, colder secondary fluid"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        json model = read_example("condenser.json");
        json &b = model["blocks"]["condenser"];
        b["parameters"][1] = c.fluid;
        b["parameters"][3] = initial(c.x[0], c.x[1], c.x[2], c.x[3], c.x[4], 2);
        b["inputs"] = json::array({json::array({c.m_r, c.m_r, c.h_in, c.p_in}), json::array({c.T_si, 0.3, 101325})});
        model["solver"] = json::parse(R"({"stop_time": 0.5, "output_interval": 0.1})");
        kvtest::Result r;
        run(model, std::string("void_fraction_") + c.name, &r);
        const std::string at_start = "warning: block 'condenser' (Condenser): at t = 0 s the two zones' mean void fraction";
        EXPECT_NE(r.err.find(at_start), std::string::npos) << r.err;
        for (const std::string &part : c.said) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
        std::size_t n = 0;
        for (std::size_t at = r.err.find("mean void fraction"); at != std::string::npos; at = r.err.find("mean void fraction", at + 1)) ++n;
        EXPECT_EQ(n, 1u) << "once: " << r.err;
    }
    // Within (0, 1) nothing is said: the switching example passes two zones.
    kvtest::Result r;
    run(read_example("condenser_switching.json"), "void_fraction_in_range", &r);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("void fraction"), std::string::npos) << r.err;
}

} // namespace

namespace {

// The refrigerant and the energy the zones hold, with the test's own
// property calls, against the integrated flows: per example, per mode and
// at every switch. The bounds are what CVODE's default tolerances leave
// (the balances themselves close to their differences' accuracy): a few
// 1e-9 of the charge where the states move slowly, 2e-7 in the plate
// condenser's first second; in the switching example up to 5e-5 in a phase:
// its ramps of m_out move the vapour zone through the mean flow, a share of
// the charge the block measures at each major step and makes up over about
// a second, and its two-zone transient is fast. The energy to the
// trapezoids over the recorded rows.
TEST(CondenserRun, ChargeAndEnergyHoldInEachModeAndAcrossEverySwitch)
{
    struct Case {
        const char *file;
        double m_out_const;   // NaN: the m_out block's column
        double P_in, V;       // Pa, m3
        double charge, energy; // bounds: of the charge, of the integral of the heat
        std::vector<double> modes;
    };
    const double V_coil = 0.7 * 0.008 * 4 * 4 * 3.14159265359 * 0.008 / 4;
    const double V_plate = 0.3 * 0.005 * 2 * 10 * 3.14159265359 * 0.005 / 4;
    const Case cases[] = {
        {"condenser.json", 0.006, 1016600, V_coil, 1e-8, 1e-5, {1}},
        {"condenser_water.json", 0.006, 1026200, V_plate, 1e-6, 1e-5, {1}},
        {"condenser_switching.json", NAN, 1016600, V_coil, 6e-5, 2e-5, {1, 2, 1}},
    };
    for (const Case &k : cases) {
        const kvtest::Csv csv = run(read_example(k.file), std::string("charge_") + k.file);
        ASSERT_GT(csv.rows.size(), 10u) << k.file;
        kvtest::InputSource in[4];
        in[0].value = 0.006;
        if (std::isnan(k.m_out_const)) in[1].column = "m_out.0[0]";
        else in[1].value = k.m_out_const;
        in[2].value = 446300;
        in[3].value = k.P_in;
        const kvtest::Balance b = kvtest::zone_balance(csv, "condenser", in, k.V, "R134a", coolprop());
        double heat = 0.0;
        for (std::size_t r = 1; r < csv.rows.size(); ++r) {
            auto q = [&](std::size_t i) { return csv.at(i, col(0, Y_Q1)) + csv.at(i, col(0, Y_Q2)) + csv.at(i, col(0, Y_Q3)); };
            heat += 0.5 * (q(r) + q(r - 1)) * (csv.at(r, "time") - csv.at(r - 1, "time"));
        }
        std::vector<double> modes;
        for (const kvtest::ModePhase &ph : b.phases) {
            modes.push_back(ph.mode);
            EXPECT_LT(std::fabs(ph.unexplained_mass), k.charge * b.start.M)
                << k.file << ", mode " << ph.mode << " from " << ph.t0 << " s";
        }
        EXPECT_EQ(modes, k.modes) << k.file;
        EXPECT_LT(std::fabs(b.mass_error()), k.charge * b.start.M) << k.file;
        EXPECT_LT(b.worst_jump, 1e-9 * b.start.M) << k.file << ": a switch keeps the charge";
        EXPECT_LT(std::fabs(b.energy_error()), k.energy * heat) << k.file;
    }
}

} // namespace

namespace {

// The cycle with its valve nearly closed: little refrigerant passes, the
// condenser holds it at a lower pressure, and its liquid zone runs dry at
// 0.1 (the block goes to two zones; at first it switches back and forth as
// the zone forms and dries) and keeps some subcooling at 0.2. Before the
// balances held the charge, 0.1 stopped at 2.9 s on a NaN rate and 0.2 ran
// with its "liquid" zone two-phase for seconds. The charge: each switch
// keeps it, and the run ends within 3e-3 of it (the inputs' share of the
// charge moves a few grams in the first second, as the valve's flow falls
// by half, and is made up over the next seconds). The balance integrates
// the recorded flows by the trapezoidal rule, so the rows are 0.1 s apart:
// at the example's 0.5 s the rule alone misses up to 3.5e-3 of the charge
// in the first seconds at 0.2, whichever way the run goes (1.6e-3 at 0.1 s).
TEST(CondenserRun, TheCycleWithItsValveNearlyClosedRunsAndKeepsItsCharge)
{
    for (const double opening : {0.1, 0.2}) {
        json model = read_example("cycle.json");
        model["blocks"]["opening"]["value"] = opening;
        model["solver"]["stop_time"] = 20;
        model["solver"]["output_interval"] = 0.1;
        model.erase("record");
        const kvtest::Csv csv = run(model, "opening_" + std::to_string(int(opening * 10)));
        ASSERT_EQ(csv.at(csv.rows.size() - 1, "time"), 20.0) << opening;
        std::size_t liquid_not_liquid = 0;
        for (std::size_t r = 0; r + 1 < csv.rows.size(); ++r) {
            for (int i = 0; i < N_CONDENSER_OUTPUTS; ++i)
                ASSERT_TRUE(std::isfinite(csv.at(r, col(0, i)))) << opening << ", t = " << csv.at(r, "time");
            // Three zones whose liquid is not subcooled, except in the row
            // just before the update that ends them.
            if (csv.at(r, col(3, 0)) == 1.0 && csv.at(r, col(0, Y_SUBCOOLING)) <= 0.0 &&
                csv.at(r + 1, col(3, 0)) == 1.0)
                ++liquid_not_liquid;
        }
        EXPECT_EQ(liquid_not_liquid, 0u) << opening;
        const kvtest::Balance b = cycle_condenser_balance(csv);
        EXPECT_LT(b.worst_jump, 1e-9 * b.start.M) << opening;
        EXPECT_LT(std::fabs(b.mass_error()), 3e-3 * b.start.M) << opening;
    }
}

} // namespace

namespace {

// The cycle at its equilibrium with air at 45 degC, the air stepped to
// 52 degC: the condensing pressure rises, the liquid zone runs out and the
// block goes to two zones, where it settles; the switch keeps the charge
// (before, the liquid held at Lmin vanished from the charge at the switch,
// 12 g, and the outlet enthalpy jumped by 8.4 kJ/kg).
TEST(CondenserRun, AnAirStepEndsTheLiquidZoneAndTheSwitchKeepsTheCharge)
{
    json model = read_example("cycle.json");
    model["blocks"]["air"] = {{"type", "step"}, {"time", 5}, {"before", 318.15}, {"after", 325.15}};
    model["blocks"]["condenser"]["inputs"][1] = {"air.0[0]", 0.3, 101325};
    model["blocks"]["speed"]["time"] = 1000;
    model["solver"]["stop_time"] = 60;
    model["solver"]["start"] = "steady";
    // Started near the equilibrium at 45 degC (a liquid zone of 22 mm, just
    // above Lmin): from the example's states at 30 degC the charge the
    // steady solver ends with depends on its way there, and with it whether
    // the liquid zone at rest is above Lmin at all.
    json &start = model["blocks"]["condenser"]["parameters"][3];
    start["Condenser_P_inicial"] = 1518300;
    start["Condenser_h3_inicial"] = 278450;
    start["Condenser_L3_inicial"] = 0.022;
    model["blocks"]["condenser_inlet"]["initial"] = {0.00753, 0.00753, 451600, 1518300};
    model["blocks"]["suction"]["initial"] = 352600;
    model.erase("record");
    const kvtest::Csv csv = run(model, "air_step");
    ASSERT_EQ(csv.at(csv.rows.size() - 1, "time"), 60.0);
    std::vector<double> modes;
    for (std::size_t r = 0; r < csv.rows.size(); ++r)
        if (modes.empty() || modes.back() != csv.at(r, col(3, 0))) modes.push_back(csv.at(r, col(3, 0)));
    EXPECT_EQ(modes, (std::vector<double>{1, 2}));
    for (std::size_t r = 1; r < csv.rows.size(); ++r)
        if (csv.at(r, "time") == csv.at(r - 1, "time")) {
            // The switch: the outlet goes from the vanishing liquid zone's
            // h3 (3.5 K subcooled) to the saturated liquid of a mixture at
            // q_out = 0: the subcooling of the last 2 % of the tube is what
            // jumps, 5.3 kJ/kg (8.4 before).
            EXPECT_GT(csv.at(r, col(0, Y_H_OUT)), csv.at(r - 1, col(0, Y_H_OUT)));
            EXPECT_LT(csv.at(r, col(0, Y_H_OUT)) - csv.at(r - 1, col(0, Y_H_OUT)), 6000.0);
            EXPECT_EQ(csv.at(r, col(0, Y_SUBCOOLING)), 0.0);
        }
    const kvtest::Balance b = cycle_condenser_balance(csv);
    EXPECT_LT(b.worst_jump, 1e-9 * b.start.M);
    EXPECT_LT(std::fabs(b.mass_error()), 3e-4 * b.start.M);
    // Settled: the last ten seconds move the pressure by less than 1e-4.
    const std::size_t end = csv.rows.size() - 1;
    std::size_t k = end;
    while (csv.at(k, "time") > 50.0) --k;
    EXPECT_LT(std::fabs(csv.at(end, col(1, X_P)) - csv.at(k, col(1, X_P))), 1e-4 * csv.at(end, col(1, X_P)));
}

} // namespace
