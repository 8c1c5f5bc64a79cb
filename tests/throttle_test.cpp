// The Throttle plug-in against real CoolProp: the orifice relation and its
// edge cases, each evaluated by the kelvarn host as a user's model would.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "bound_properties.hpp"
#include "kelvarn_run.hpp"
#include "throttle_model.h"

namespace {

// The density the valve should see, from the property library the blocks bind.
double coolprop_density(double p, double h, const char *fluid) { return coolprop()("D", "P", p, "H", h, fluid); }

struct Case {
    const char *what;
    double opening, C_eev, p_in, p_out, h_in;
};

// Condensing R134a at 10.17 bar, 5 K subcooled; evaporating at 2.93 bar.
constexpr double P_COND = 1016600, P_EVAP = 292800, H_LIQ = 249700, C = 3e-7;

const Case cases[] = {
    {"design point", 0.4, C, P_COND, P_EVAP, H_LIQ},
    {"full opening", 1.0, C, P_COND, P_EVAP, H_LIQ},
    {"twice the coefficient", 0.4, 2 * C, P_COND, P_EVAP, H_LIQ},
    {"quarter of the pressure drop", 0.4, C, P_COND, P_COND - (P_COND - P_EVAP) / 4, H_LIQ},
    {"equal pressures", 0.4, C, P_COND, P_COND, H_LIQ},
    {"closed valve", 0.0, C, P_COND, P_EVAP, H_LIQ},
    {"negative opening", -0.4, C, P_COND, P_EVAP, H_LIQ},
    {"outlet above inlet", 0.4, C, P_EVAP, P_COND, 400000},
    {"two-phase inlet", 0.4, C, P_COND, P_EVAP, 300000},
};

// One model with a valve per case; returns the first row of results.
std::vector<double> run_cases()
{
    std::ostringstream m;
    m.precision(17);
    m << R"({"solver": {"stop_time": 1, "step": 1}, "blocks": {)";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        m << (i ? "," : "") << "\"v" << i << R"(": {"sfunction": "Throttle", "parameters": [{"C_eev": )" << c.C_eev
          << R"(}, "R134a"], "inputs": [[)" << c.opening << "," << c.p_in << "," << c.p_out << "," << c.h_in << "]]}";
    }
    m << "}}";
    const auto dir = kvtest::scratch_dir("throttle");
    kvtest::write_file(dir / "valves.json", m.str());
    auto r = kvtest::run_kelvarn("run '" + (dir / "valves.json").string() + "' --quiet");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::stringstream out(r.out);
    std::string header, row;
    std::getline(out, header);
    std::getline(out, row);
    std::vector<double> values;
    std::stringstream ss(row);
    std::string cell;
    std::getline(ss, cell, ','); // time
    while (std::getline(ss, cell, ',')) values.push_back(std::strtod(cell.c_str(), nullptr));
    return values;
}

TEST(Throttle, OrificeRelationWithRealProperties)
{
    const auto flow = run_cases();
    ASSERT_EQ(flow.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const double rho = coolprop_density(c.p_in, c.h_in, "R134a");
        const double expected = c.opening * c.C_eev * std::sqrt(2.0 * rho * (c.p_in - c.p_out));
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(flow[i])) << c.what << ": " << flow[i];
        } else {
            EXPECT_NEAR(flow[i], expected, 1e-12 * std::fabs(expected) + 1e-18) << c.what;
        }
    }
    // The relations between the cases, independent of the formula above.
    EXPECT_GT(flow[0], 0.002);
    EXPECT_LT(flow[0], 0.01);                          // a few grams per second
    EXPECT_NEAR(flow[1] / flow[0], 2.5, 1e-12);         // linear in the opening
    EXPECT_NEAR(flow[2] / flow[0], 2.0, 1e-12);         // linear in C_eev
    EXPECT_NEAR(flow[3] / flow[0], 0.5, 1e-12);         // square root of the pressure drop
    EXPECT_EQ(flow[4], 0.0);                            // no pressure drop, no flow
    EXPECT_EQ(flow[5], 0.0);                            // closed valve
    EXPECT_EQ(flow[6], -flow[0]);                       // negative opening: negated flow
    EXPECT_TRUE(std::isnan(flow[7]));                   // no reverse flow: NaN
    EXPECT_LT(flow[8], flow[0]);                        // vapour at the inlet: lower density
}

TEST(Throttle, ModelRoutineScalesWithTheSquareRootOfDensity)
{
    const double m1 = throttle_mass_flow(0.5, 1e-6, 2e5, 1e5, 100.0);
    EXPECT_DOUBLE_EQ(m1, 0.5e-6 * std::sqrt(2.0 * 100.0 * 1e5));
    EXPECT_DOUBLE_EQ(throttle_mass_flow(0.5, 1e-6, 2e5, 1e5, 400.0), 2.0 * m1);
}

} // namespace
