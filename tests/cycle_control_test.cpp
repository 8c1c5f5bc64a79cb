// The chiller of examples/cycle_control.json, run as it stands with real
// CoolProp: its PI controller on the valve opening holds the evaporator
// superheat at the set point after the start, after the compressor-speed
// step and after the air-temperature step; it moves the valve the way each
// disturbance asks; the superheat stays clear of liquid at the compressor
// through the transients; and the energy balance of the whole cycle closes
// at the end of each steady period.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

// The last row at or before t.
std::size_t row_of(const kvtest::Csv &csv, double t)
{
    std::size_t best = csv.rows.size();
    for (std::size_t k = 0; k < csv.rows.size(); ++k)
        if (csv.at(k, "time") <= t) best = k;
    return best;
}

// The largest |superheat - set point| over the rows of [t0, t1].
double largest_error(const kvtest::Csv &csv, double t0, double t1, double set)
{
    double worst = 0.0;
    for (std::size_t k = 0; k < csv.rows.size(); ++k) {
        const double t = csv.at(k, "time");
        if (t >= t0 && t <= t1) worst = std::max(worst, std::fabs(csv.at(k, "evaporator.0[10]") - set));
    }
    return worst;
}

} // namespace

TEST(CycleControl, ThePiHoldsTheSuperheatAtItsSetPointThroughBothDisturbances)
{
    auto r = kvtest::run_kelvarn("run '" KELVARN_SOURCE_DIR "/examples/cycle_control.json' --quiet");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    ASSERT_GE(csv.rows.size(), 481u);
    const double set = 6.0, t_speed = 60.0, t_air = 150.0, t_stop = 240.0;
    ASSERT_EQ(csv.at(0, "superheat_set.0[0]"), set);

    // Held: over the last 5 s of each period (the start, 60 s; each
    // disturbance, 90 s) the superheat is the set point within 2e-3 K. The
    // integral action leaves no steady error; what remains is the tail of
    // the slowest closed-loop mode (below 1e-4 K by then) and the solver's
    // tolerance: the superheat is the difference of two temperatures near
    // 280 K, each carried with the condenser's states at rtol 1e-6 (3e-4 K).
    // 2e-3 K is 50 times finer than a superheat sensor's resolution.
    const double ends[3] = {t_speed - 0.5, t_air - 0.5, t_stop};
    for (double t : ends) EXPECT_LT(largest_error(csv, t - 5.0, t, set), 2e-3) << "period ending at t = " << t;

    // Settled within 60 s of each disturbance: 0.05 K.
    EXPECT_LT(largest_error(csv, t_speed + 60.0, t_air - 0.5, set), 0.05);
    EXPECT_LT(largest_error(csv, t_air + 60.0, t_stop, set), 0.05);

    // Through the transients the superheat stays well above 0 (no liquid
    // reaches the compressor) and within a few kelvin of the set point; the
    // opening stays inside its limits, so the controller never winds up.
    for (std::size_t k = 1; k < csv.rows.size(); ++k) {
        const double t = csv.at(k, "time");
        if (t < 5.0) continue; // the start, from the condenser's initial state
        EXPECT_GT(csv.at(k, "evaporator.0[10]"), 1.0) << "t = " << t;
        EXPECT_LT(csv.at(k, "evaporator.0[10]"), set + 6.0) << "t = " << t;
        EXPECT_GT(csv.at(k, "controller.0[0]"), 0.05) << "t = " << t;
        EXPECT_LT(csv.at(k, "controller.0[0]"), 1.0) << "t = " << t;
    }

    // The valve answers each disturbance as an engineer expects: a faster
    // compressor draws more vapour, so the valve opens to feed it; hotter air
    // raises the condensing pressure and pushes more liquid through the
    // valve, so it closes.
    const double u0 = csv.at(row_of(csv, ends[0]), "controller.0[0]"), u1 = csv.at(row_of(csv, ends[1]), "controller.0[0]"),
                 u2 = csv.at(row_of(csv, ends[2]), "controller.0[0]");
    EXPECT_GT(u1, u0 + 0.01);
    EXPECT_LT(u2, u1 - 0.01);
    EXPECT_GT(csv.at(row_of(csv, ends[2]), "condenser.1[1]"), csv.at(row_of(csv, ends[1]), "condenser.1[1]") * 1.05);

    // Energy at the end of each period: evaporator heat + compressor power
    // = condenser heat (the air side, its three zones) + the compressor's
    // loss W - m (h_dis - h_suc), to 1e-4 of the condenser heat as in the
    // uncontrolled cycle (tests/cycle_test.cpp gives the reasons).
    for (double t : ends) {
        SCOPED_TRACE("t = " + std::to_string(t));
        const std::size_t k = row_of(csv, t);
        const double m = csv.at(k, "valve.0[0]"), W = csv.at(k, "compressor.0[2]");
        const double h_dis = csv.at(k, "compressor.0[1]"), h_suc = csv.at(k, "evaporator.0[9]");
        const double Q_evap = csv.at(k, "evaporator.0[4]") + csv.at(k, "evaporator.0[5]");
        const double Q_cond = csv.at(k, "condenser.0[12]") + csv.at(k, "condenser.0[13]") + csv.at(k, "condenser.0[14]");
        const double Q_loss = W - m * (h_dis - h_suc);
        EXPECT_GT(Q_loss, 0.0);
        EXPECT_NEAR(Q_evap + W, Q_cond + Q_loss, 1e-4 * Q_cond);
        // The evaporator's glycol side against its refrigerant side: its
        // search stops when the inlet enthalpy it implies matches h_in
        // (258 to 266 kJ/kg) to 1e-6, about 0.26 J/kg of an enthalpy rise of
        // 142 to 149 kJ/kg: up to 1.9e-6 of the heat (1.7e-6 seen).
        EXPECT_NEAR(Q_evap, m * (h_suc - csv.at(k, "condenser.0[0]")), 3e-6 * Q_evap);
        EXPECT_EQ(csv.at(k, "condenser.3[0]"), 1.0);
        EXPECT_EQ(csv.at(k, "evaporator.0[8]"), 1.0);
    }
}
