// The low-pressure side of the cycle, with the Throttle, the Evaporator and
// the Compressor wired together and real CoolProp: the evaporating pressure
// settles where the compressor draws what the valve passes, and it moves the
// way a refrigeration engineer expects when the valve opens.
#include <gtest/gtest.h>

#include <cmath>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

TEST(LowSide, SettlesWhereTheCompressorDrawsWhatTheValvePasses)
{
    auto r = kvtest::run_kelvarn("run " KELVARN_SOURCE_DIR "/examples/low_side.json --quiet");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 41u);

    const std::size_t before = 19, after = 40; // t = 9.5 s (50 % open), 20 s (60 % open)
    for (std::size_t k : {before, after}) {
        SCOPED_TRACE("t = " + std::to_string(csv.at(k, "time")));
        // The suction pressure the compressor needs for the valve's flow is the
        // one the valve and the evaporator already work at: a fixed point.
        EXPECT_NEAR(csv.at(k, "compressor.0[0]"), csv.at(k, "suction.0[0]"), 1.0);
        // Evaporator energy balance at that point.
        const double m = csv.at(k, "valve.0[0]");
        const double duty = csv.at(k, "evaporator.0[4]") + csv.at(k, "evaporator.0[5]");
        EXPECT_NEAR(duty, m * (csv.at(k, "evaporator.0[9]") - 249700.0), 1e-5 * duty);
        EXPECT_EQ(csv.at(k, "evaporator.0[8]"), 1.0); // superheated outlet
        // A small chiller: a few grams per second, about a kilowatt.
        EXPECT_GT(m, 0.004);
        EXPECT_LT(m, 0.01);
        EXPECT_GT(duty, 700.0);
        EXPECT_LT(duty, 1500.0);
    }
    // Opening the valve raises the evaporating pressure and the flow, and
    // lowers the superheat.
    EXPECT_GT(csv.at(after, "suction.0[0]"), csv.at(before, "suction.0[0]") + 1e4);
    EXPECT_GT(csv.at(after, "valve.0[0]"), csv.at(before, "valve.0[0]"));
    EXPECT_LT(csv.at(after, "evaporator.0[10]"), csv.at(before, "evaporator.0[10]"));
}
