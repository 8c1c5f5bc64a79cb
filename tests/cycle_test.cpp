// The closed cycle of examples/cycle.json with real CoolProp, on a shortened
// run (the speed step at 40 s instead of 60 s, the stop at 80 s): at the end
// of each steady period the flows agree, the energy balance of the whole
// cycle closes, superheat and subcooling are not negative and the COP is
// what a chiller of this kind reaches; the speed step moves the cycle the
// way a refrigeration engineer expects.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

// The row of time t (the last one, after an event's pair).
std::size_t row_of(const kvtest::Csv &csv, double t)
{
    std::size_t best = csv.rows.size();
    for (std::size_t k = 0; k < csv.rows.size(); ++k)
        if (csv.at(k, "time") <= t) best = k;
    return best;
}

double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

struct Cycle {
    double P_cond, P_evap, m, h_dis, h_suc, h_out, W, Q_evap, Q_cond, superheat, subcooling, T_evap, T_cond, COP;
};

Cycle cycle_at(const kvtest::Csv &c, std::size_t k)
{
    Cycle s;
    s.P_cond = c.at(k, "condenser.1[1]");
    s.P_evap = c.at(k, "compressor.0[0]");
    s.m = c.at(k, "valve.0[0]");
    s.h_dis = c.at(k, "compressor.0[1]");
    s.h_suc = c.at(k, "evaporator.0[9]");
    s.h_out = c.at(k, "condenser.0[0]");
    s.W = c.at(k, "compressor.0[2]");
    s.Q_evap = c.at(k, "evaporator.0[4]") + c.at(k, "evaporator.0[5]");
    s.Q_cond = c.at(k, "condenser.0[12]") + c.at(k, "condenser.0[13]") + c.at(k, "condenser.0[14]");
    s.superheat = c.at(k, "evaporator.0[10]");
    s.subcooling = c.at(k, "condenser.0[2]");
    s.T_evap = c.at(k, "evaporator.0[2]");
    s.T_cond = c.at(k, "condenser.0[1]") + s.subcooling; // saturation at the outlet
    s.COP = s.Q_evap / s.W;
    return s;
}

} // namespace

TEST(Cycle, SteadyPeriodsBalanceAndTheSpeedStepMovesThemAsExpected)
{
    std::ifstream in(KELVARN_SOURCE_DIR "/examples/cycle.json");
    nlohmann::json model = nlohmann::json::parse(in, nullptr, true, /*ignore_comments=*/true);
    const double t_step = 40.0, t_stop = 80.0;
    model["solver"]["stop_time"] = t_stop;
    model["solver"]["output_interval"] = 1.0;
    model["blocks"]["speed"]["time"] = t_step;
    const auto dir = kvtest::scratch_dir("cycle_test");
    kvtest::write_file(dir / "cycle.json", model.dump(1));

    auto r = kvtest::run_kelvarn("run '" + (dir / "cycle.json").string() + "' --quiet");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 81u);

    Cycle ends[2];
    const double times[2] = {t_step - 1.0, t_stop};
    for (int n = 0; n < 2; ++n) {
        const std::size_t k = row_of(csv, times[n]), k5 = row_of(csv, times[n] - 5.0);
        SCOPED_TRACE("t = " + std::to_string(csv.at(k, "time")) + " s");
        const Cycle s = cycle_at(csv, k), s5 = cycle_at(csv, k5);
        ends[n] = s;
        // Settled: over the last 5 s the pressures and the flow moved by less
        // than 1e-5, so what follows compares quantities of one steady state.
        // The liquid leaving the condenser is the slowest (its enthalpy
        // relaxes with a time constant of about 8 s): 3e-5 of it, 7.5 J/kg,
        // changes the condenser heat by 4e-5, within the energy tolerance.
        EXPECT_LT(rel(s5.P_cond, s.P_cond), 1e-5);
        EXPECT_LT(rel(s5.P_evap, s.P_evap), 1e-5);
        EXPECT_LT(rel(s5.m, s.m), 1e-5);
        EXPECT_LT(rel(s5.h_out, s.h_out), 3e-5);

        // Mass flows. The compressor delivers the valve's flow at the
        // suction pressure it reports (its search stops at 1e-6 of the
        // flow), and that pressure is the one the valve and the evaporator
        // work at; the condenser's inflow and outflow are the valve's flow.
        // Each goes through a memory block, one major step late: in a cycle
        // that still drifts by up to 1e-5 in 5 s (above) that lag is below
        // 1e-5 (here 7e-7; 2e-8 at the end of the example's longer periods).
        EXPECT_LT(rel(csv.at(k, "suction.0[0]"), s.P_evap), 1e-5);
        EXPECT_LT(rel(csv.at(k, "condenser_inlet.0[0]"), s.m), 1e-5);
        EXPECT_LT(rel(csv.at(k, "condenser_inlet.0[1]"), s.m), 1e-5);
        // The condenser gets the compressor's discharge and its own pressure.
        EXPECT_LT(rel(csv.at(k, "condenser_inlet.0[2]"), s.h_dis), 1e-5);
        EXPECT_LT(rel(csv.at(k, "condenser_inlet.0[3]"), s.P_cond), 1e-5);

        // Energy: evaporator heat + compressor power = condenser heat (what
        // the air takes, its three zones) + the compressor's loss to the
        // room. The loss is what the power does not put into the vapour,
        // W - m (h_dis - h_suc); it must be a loss, and a fraction of the
        // power. The evaporator's heat is its glycol-side duty, equal to the
        // refrigerant's to 1e-6; the condenser's is the air side. Tolerance
        // 1e-4 of the condenser heat: the balance closes through the
        // condenser's states, which still move by up to 3e-5 (above), and
        // the searches of the evaporator and compressor stop at 1e-6; it
        // closes here to 2e-5 (to 2e-6 after the example's 60 s periods).
        const double Q_loss = s.W - s.m * (s.h_dis - s.h_suc);
        EXPECT_GT(Q_loss, 0.0);
        EXPECT_LT(Q_loss, 0.5 * s.W);
        EXPECT_NEAR(s.Q_evap + s.W, s.Q_cond + Q_loss, 1e-4 * s.Q_cond);
        EXPECT_NEAR(s.Q_evap, s.m * (s.h_suc - s.h_out), 1e-6 * s.Q_evap);
        // The condenser's refrigerant side gives up what its air takes.
        EXPECT_NEAR(csv.at(k, "condenser.0[3]"), s.Q_cond, 1e-4 * s.Q_cond);

        // Superheated vapour reaches the compressor, subcooled liquid the
        // valve: zone code 1 of the evaporator, three-zone mode of the
        // condenser.
        EXPECT_GE(s.superheat, 0.0);
        EXPECT_GE(s.subcooling, 0.0);
        EXPECT_EQ(csv.at(k, "evaporator.0[8]"), 1.0);
        EXPECT_EQ(csv.at(k, "condenser.3[0]"), 1.0);

        // COP: below the Carnot COP T_evap / (T_cond - T_evap) of the
        // saturation temperatures (about 6.5 here), at 30 % to 80 % of it,
        // as small chillers with a 70 % isentropic efficiency reach; and in
        // the band 2 to 5 of air-cooled chillers at this lift.
        const double carnot = s.T_evap / (s.T_cond - s.T_evap);
        EXPECT_GT(s.COP, 0.3 * carnot);
        EXPECT_LT(s.COP, 0.8 * carnot);
        EXPECT_GT(s.COP, 2.0);
        EXPECT_LT(s.COP, 5.0);
        // A small chiller: a few grams per second, about a kilowatt, the
        // condensing pressure above the evaporating one by a factor 3 to 5.
        EXPECT_GT(s.m, 0.004);
        EXPECT_LT(s.m, 0.01);
        EXPECT_GT(s.Q_evap, 700.0);
        EXPECT_LT(s.Q_evap, 1500.0);
        EXPECT_GT(s.P_cond / s.P_evap, 3.0);
        EXPECT_LT(s.P_cond / s.P_evap, 5.0);
    }
    // The faster compressor draws the suction pressure down, moves more
    // refrigerant, takes more power for a little more capacity (the lower
    // evaporating temperature costs COP), superheats more and condenses at
    // a higher pressure.
    const Cycle &a = ends[0], &b = ends[1];
    EXPECT_LT(b.P_evap, a.P_evap - 2e4);
    EXPECT_GT(b.m, a.m);
    EXPECT_GT(b.W, a.W + 20.0);
    EXPECT_GT(b.Q_evap, a.Q_evap);
    EXPECT_LT(b.COP, a.COP - 0.1);
    EXPECT_GT(b.superheat, a.superheat);
    EXPECT_GT(b.P_cond, a.P_cond);
}
