// Condenser dynamics on real CoolProp: the zone properties (their property
// calls in order, the pressures along the tube, the full-condensation void
// fraction), the state derivatives against the balances written out here,
// and the mode switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bound_properties.hpp"
#include "condenser_dynamics.h"
#include "condenser_inventory.hpp"
#include "effectiveness.h"

namespace {

constexpr const char *R134A = "R134a";
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Every property call, for the tests of their number and order.
struct Call {
    std::string out, a;
    double x;
    std::string b;
    double y;
    bool operator==(const Call &o) const { return out == o.out && a == o.a && x == o.x && b == o.b && y == o.y; }
};
std::ostream &operator<<(std::ostream &s, const Call &c)
{
    std::ostringstream t;
    t.precision(17);
    t << c.out << "(" << c.a << " " << c.x << ", " << c.b << " " << c.y << ")";
    return s << t.str();
}
std::vector<Call> calls;
double logging_coolprop(const char *o, const char *a, double x, const char *b, double y, const char *f)
{
    calls.push_back({o, a, x, b, y});
    EXPECT_STREQ(f, R134A);
    return coolprop()(o, a, x, b, y, f);
}

double sat(const char *out, double p, double q) { return coolprop()(out, "P", p, "Q", q, R134A); }

// A condenser near 40 degC condensing: 2 bar of pressure drop would be a
// lot; 20 kPa from inlet to outlet.
constexpr double P_IN = 1030000, P_MEAN = 1020000;
constexpr double H_SUPERHEATED = 430000; // vapour from the compressor
constexpr double M_R = 0.006;

CondenserParameters parameters()
{
    CondenserParameters p;
    std::strcpy(p.refrigerant, R134A);
    std::strcpy(p.secondary, "Air");
    std::strcpy(p.tipo_intercambiador, "CRO_UNMIX_MIX_1");
    p.N_pasos = 2;
    p.N_tubos = 6;
    p.L_tubos = 2.0;
    p.D_tubos = 0.008;
    p.Lmin = 0.05;
    p.Lmin_gamma = 0.01;
    p.Kh = 0.5;
    condenser_geometry(p);
    return p;
}

// --- Zone properties --------------------------------------------------------

// The four saturation calls of a void fraction or quality at p.
void saturation_calls(std::vector<Call> &c, double p)
{
    c.push_back({"D", "P", p, "Q", 0});
    c.push_back({"D", "P", p, "Q", 1});
    c.push_back({"V", "P", p, "Q", 0});
    c.push_back({"V", "P", p, "Q", 1});
}

struct PressureCase {
    const char *what;
    double P_in, P, L1, L3;
    double P1, P3, P_m1, P_m3; // worked out by hand
};
const PressureCase pressure_cases[] = {
    {"pressure drop", 1030000, 1020000, 0.2, 0.1, 1026000, 1012000, 1028000, 1011000},
    {"no pressure drop", 1020000, 1020000, 0.2, 0.1, 1020000, 1020000, 1020000, 1020000},
    {"no vapour zone", 1030000, 1020000, 0.0, 0.1, 1030000, 1012000, 1030000, 1011000},
    {"no liquid zone", 1030000, 1020000, 0.2, 0.0, 1026000, 1010000, 1028000, 1010000},
};

// The calls of the zone properties in the order they must go out.
std::vector<Call> expected_calls(const PressureCase &k, double h_in, double h3, bool three_zones, bool two_phase_inlet)
{
    std::vector<Call> c;
    for (const char *out : {"D", "H", "V"}) {
        c.push_back({out, "P", k.P3, "Q", 0});
        c.push_back({out, "P", k.P1, "Q", 1});
        c.push_back({out, "P", k.P3 + 1, "Q", 0});
        c.push_back({out, "P", k.P1 + 1, "Q", 1});
    }
    if (three_zones) {
        c.push_back({"H", "P", k.P_in, "Q", 0});
        c.push_back({"H", "P", k.P_in, "Q", 1});
        if (two_phase_inlet) c.push_back({"Q", "P", k.P_in, "H", h_in});
        saturation_calls(c, k.P);
        saturation_calls(c, k.P + 1);
    }
    saturation_calls(c, k.P);
    const double h_m1 = 0.5 * (sat("H", k.P1, 1) + h_in);
    c.push_back({"D", "P", k.P_m1, "H", h_m1});
    c.push_back({"D", "P", k.P_m1 + 1, "H", h_m1});
    c.push_back({"D", "P", k.P_m1, "H", h_m1 + 1});
    if (three_zones) {
        c.push_back({"D", "P", k.P_m3, "H", h3});
        c.push_back({"D", "P", k.P_m3, "H", h3 + 1});
    }
    return c;
}

TEST(CondenserZoneProperties, CallsInOrderAtThePressuresAlongTheTube)
{
    const double h3 = 240000;
    const double h_two_phase = 0.5 * (sat("H", P_IN, 0) + sat("H", P_IN, 1));
    struct Inlet {
        const char *what;
        double h_in;
        bool two_phase;
    };
    const Inlet inlets[] = {{"superheated inlet", H_SUPERHEATED, false},
                            {"two-phase inlet", h_two_phase, true},
                            {"subcooled inlet", 230000, false}};
    for (const PressureCase &k : pressure_cases)
        for (const Inlet &in : inlets) {
            const double x[N_CONDENSER_STATES] = {k.L1, k.P, h3, k.L3, 0.8};
            const double u[N_REFRIGERANT_INPUTS] = {M_R, M_R, in.h_in, k.P_in};
            ZoneProperties z;

            calls.clear();
            two_zone_properties(z, x, u, R134A, logging_coolprop);
            EXPECT_EQ(calls.size(), 19u) << k.what << ", " << in.what;
            EXPECT_EQ(calls, expected_calls(k, in.h_in, h3, false, in.two_phase))
                << "two zones, " << k.what << ", " << in.what << " (L3 places P3 here too)";

            calls.clear();
            three_zone_properties(z, x, u, R134A, logging_coolprop);
            EXPECT_EQ(calls.size(), in.two_phase ? 32u : 31u) << k.what << ", " << in.what;
            EXPECT_EQ(calls, expected_calls(k, in.h_in, h3, true, in.two_phase))
                << "three zones, " << k.what << ", " << in.what;
        }
}

// The two-phase mean density and enthalpy with the quality that the
// boundary saturation properties give (as the exact partials take it).
struct Saturation {
    double rho_l, rho_v, mu_l, mu_v, h_l, h_v;
    Saturation(double P3, double P1)
        : rho_l(sat("D", P3, 0)), rho_v(sat("D", P1, 1)), mu_l(sat("V", P3, 0)), mu_v(sat("V", P1, 1)),
          h_l(sat("H", P3, 0)), h_v(sat("H", P1, 1))
    {
    }
    double X(double gamma) const
    {
        const double S = std::pow(rho_v / rho_l, 0.89) * std::pow(mu_l / mu_v, 0.18);
        return gamma * S / (gamma * S + 1.0 - gamma);
    }
    double rho(double gamma) const { return 1.0 / ((1.0 - X(gamma)) / rho_l + X(gamma) / rho_v); }
    double h(double gamma) const { return (1.0 - X(gamma)) * h_l + X(gamma) * h_v; }
};

TEST(CondenserZoneProperties, ValuesAndPressureDerivatives)
{
    const PressureCase &k = pressure_cases[0];
    for (double gamma : {0.3, 0.85}) {
        const double h3 = 245000;
        const double x[N_CONDENSER_STATES] = {k.L1, k.P, h3, k.L3, gamma};
        const double u[N_REFRIGERANT_INPUTS] = {M_R, M_R, H_SUPERHEATED, k.P_in};
        ZoneProperties z;
        three_zone_properties(z, x, u, R134A, coolprop());
        std::ostringstream where;
        where << "gamma " << gamma;

        const Saturation s(k.P3, k.P1), s1(k.P3 + 1, k.P1 + 1);
        EXPECT_EQ(z.h_l, s.h_l) << where.str();
        EXPECT_EQ(z.h_v, s.h_v) << where.str();
        EXPECT_EQ(z.dhv_dP, s1.h_v - s.h_v) << where.str();
        // The zone's own mean values use the quality at the mean pressure.
        const double X = quality_from_void_fraction(k.P, gamma, R134A, coolprop());
        EXPECT_DOUBLE_EQ(z.rho2, 1.0 / ((1.0 - X) / s.rho_l + X / s.rho_v)) << where.str();
        EXPECT_DOUBLE_EQ(z.h2, (1.0 - X) * s.h_l + X * s.h_v) << where.str();
        EXPECT_NE(X, s.X(gamma)) << "the two qualities differ with a pressure drop";
        // The chained partials are the change of the boundary-quality mean
        // values over +1 Pa at both boundaries, to first order.
        EXPECT_NEAR(z.drho2_dP, s1.rho(gamma) - s.rho(gamma), 1e-5 * std::fabs(z.drho2_dP)) << where.str();
        EXPECT_NEAR(z.dh2_dP, s1.h(gamma) - s.h(gamma), 1e-5 * std::fabs(z.dh2_dP)) << where.str();
        const double dg = 1e-6;
        EXPECT_NEAR(z.drho2_dgamma, (s.rho(gamma + dg) - s.rho(gamma - dg)) / (2 * dg), 1e-6 * std::fabs(z.drho2_dgamma));
        EXPECT_NEAR(z.dh2_dgamma, (s.h(gamma + dg) - s.h(gamma - dg)) / (2 * dg), 1e-6 * std::fabs(z.dh2_dgamma));
        EXPECT_LT(z.drho2_dgamma, 0.0) << "more vapour, less density";

        const double h_m1 = 0.5 * (s.h_v + H_SUPERHEATED);
        const double rho1 = coolprop()("D", "P", k.P_m1, "H", h_m1, R134A);
        EXPECT_EQ(z.rho1, rho1);
        EXPECT_EQ(z.drho1_dP, coolprop()("D", "P", k.P_m1 + 1, "H", h_m1, R134A) - rho1);
        EXPECT_EQ(z.drho1_dh, coolprop()("D", "P", k.P_m1, "H", h_m1 + 1, R134A) - rho1);
        const double rho3 = coolprop()("D", "P", k.P_m3, "H", h3, R134A);
        EXPECT_EQ(z.rho3, rho3);
        EXPECT_EQ(z.drho3_dh, coolprop()("D", "P", k.P_m3, "H", h3 + 1, R134A) - rho3);
        EXPECT_GT(z.drho1_dP, 0.0);
        EXPECT_LT(z.drho1_dh, 0.0);
        EXPECT_LT(z.drho3_dh, 0.0);

        ZoneProperties z2;
        two_zone_properties(z2, x, u, R134A, coolprop());
        EXPECT_EQ(z2.rho2, z.rho2);
        EXPECT_EQ(z2.dh2_dP, z.dh2_dP);
        EXPECT_EQ(z2.dgamma_full_dP, 0.0);
        EXPECT_EQ(z2.rho3, 0.0);
        EXPECT_EQ(z2.drho3_dh, 0.0);
    }
}

TEST(CondenserZoneProperties, FullCondensationVoidFractionFollowsTheInletQuality)
{
    const PressureCase &k = pressure_cases[0];
    const double h_l = sat("H", P_IN, 0), h_v = sat("H", P_IN, 1);
    const double h_two_phase = h_l + 0.4 * (h_v - h_l);
    const double q = coolprop()("Q", "P", P_IN, "H", h_two_phase, R134A);
    auto vf = [&](double p, double x) { return void_fraction_from_quality(p, x, R134A, coolprop()); };
    struct Case {
        const char *what;
        double h_in, dgamma_full_dP;
    };
    const Case cases[] = {
        {"superheated: quality 1, zone mean 0.5", H_SUPERHEATED, vf(k.P + 1, 0.5) - vf(k.P, 0.5)},
        {"two-phase: half the inlet quality", h_two_phase, vf(k.P + 1, 0.5 * q) - vf(k.P, 0.5 * q)},
        {"subcooled: gamma_full = 0 at any pressure", 230000, 0.0},
    };
    for (const Case &c : cases) {
        const double x[N_CONDENSER_STATES] = {k.L1, k.P, 240000, k.L3, 0.8};
        const double u[N_REFRIGERANT_INPUTS] = {M_R, M_R, c.h_in, k.P_in};
        ZoneProperties z;
        three_zone_properties(z, x, u, R134A, coolprop());
        EXPECT_EQ(z.dgamma_full_dP, c.dgamma_full_dP) << c.what;
    }
    EXPECT_LT(cases[0].dgamma_full_dP, 0.0) << "the phases grow alike with pressure: less void at one quality";
}


// --- State derivatives ------------------------------------------------------

// A main output as the derivatives read it: the vapour-zone fraction and
// void fraction used, the vapour zone's mean enthalpy, the outlet enthalpy
// and the zone heat flows.
struct Operating {
    double L1, gamma, Q1, Q2, Q3, h_out;
};

std::vector<double> main_output(const Operating &o, const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS])
{
    std::vector<double> y(N_CONDENSER_OUTPUTS, NaN); // what the derivatives must not read
    const double P_out = 2 * x[X_P] - u[U_P_IN];
    const double P1 = u[U_P_IN] - o.L1 * (u[U_P_IN] - P_out);
    y[Y_H_OUT] = o.h_out;
    y[Y_H_M1] = 0.5 * (sat("H", P1, 1) + u[U_H_IN]);
    y[Y_Q1] = o.Q1;
    y[Y_Q2] = o.Q2;
    y[Y_Q3] = o.Q3;
    y[Y_L1_USED] = o.L1;
    y[Y_GAMMA_USED] = o.gamma;
    return y;
}

// A row's residual against the sizes of its terms.
double relative_residual(std::initializer_list<double> terms, double right)
{
    double sum = -right, size = std::fabs(right);
    for (double t : terms) {
        sum += t;
        size += std::fabs(t);
    }
    return std::fabs(sum) / size;
}

// The vapour-zone quantities, written out from the balances.
struct Vapour {
    double d1, e1, psi, Wv, Nv;
    Vapour(const ZoneProperties &z, double L1, double m_in, double h_in, double h_m1, double Q1, double V)
    {
        d1 = z.h_v - h_m1;
        e1 = m_in * (h_in - h_m1) - Q1;
        psi = L1 * (0.5 * z.rho1 * z.dhv_dP - 1) / d1;
        Wv = (L1 / z.rho1) * (z.drho1_dP + 0.5 * z.dhv_dP * z.drho1_dh) - psi / z.rho1;
        Nv = (Q1 + m_in * (z.h_v - h_in)) / (z.rho1 * V * d1);
    }
};

// Operating points: a condenser that takes about what the refrigerant
// brings, one that takes less (pressure rises), one that takes more, and
// unequal mass flows.
struct DerivativeCase {
    const char *what;
    double m_in, m_out;
    Operating o;
    double h3, L3;
};
const DerivativeCase derivative_cases[] = {
    {"balanced", 0.006, 0.006, {0.12, 0.83, 70, 880, 40, 300000}, 245000, 0.1},
    {"too little air", 0.006, 0.006, {0.2, 0.8, 40, 600, 10, 330000}, 250000, 0.06},
    {"too much air", 0.006, 0.006, {0.08, 0.85, 90, 1200, 90, 280000}, 240000, 0.2},
    {"more in than out", 0.008, 0.005, {0.12, 0.83, 70, 880, 40, 300000}, 245000, 0.1},
};

// The coil of examples/condenser.json with its air, for rates at states
// the output model has been run at.
struct Coil {
    CondenserParameters p;
    SecondaryInlet s{303.15, 0.3, 101325};
    Coil(const char *type = "CRO_UNMIX_MIX_1")
    {
        p = parameters();
        std::strcpy(p.tipo_intercambiador, type);
        p.N_pasos = 4, p.N_tubos = 4, p.L_tubos = 0.7, p.D_tubos = 0.008;
        p.alfa1 = 200, p.alfa2 = 600, p.alfa3 = 300;
        condenser_geometry(p);
    }
    // The main output as mdlOutputs leaves it (three zones: the solver's L1).
    std::vector<double> outputs(const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS], double mode)
    {
        const RefrigerantInlet r{(u[U_M_IN] + u[U_M_OUT]) / 2, u[U_H_IN], u[U_P_IN]};
        const double L1 = mode == 1.0 ? solve_vapour_zone_length(x[X_L1], x, r, s, p, coolprop()) : x[X_L1];
        double res[N_ZONE_RESULTS];
        condenser_zone_model(L1, x, r, s, mode, p, coolprop(), res);
        std::vector<double> y(res, res + Y_L1_USED);
        y.resize(N_CONDENSER_OUTPUTS);
        y[Y_L1_USED] = L1;
        y[Y_GAMMA_USED] = mode == 1.0 ? res[Y_GAMMA_FULL] : x[X_GAMMA];
        y[Y_P_OUT] = res[ZONE_P_OUT];
        return y;
    }
    // The zones' charge and energy with the test's own property calls.
    kvtest::Inventory inventory(const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS], double mode)
    {
        const std::vector<double> y = outputs(x, u, mode);
        const double s5[5] = {y[Y_L1_USED], x[X_P], x[X_H3], x[X_L3], y[Y_GAMMA_USED]};
        return kvtest::zone_inventory(s5, u[U_H_IN], u[U_P_IN], p.V, R134A, coolprop());
    }
};

// Operating points of the coil: as in the example, with more refrigerant
// in than out, with less air, and a liquid zone half as long.
struct RateCase {
    const char *what;
    double m_in, m_out, m_air, P, h3, L3;
};
const RateCase rate_cases[] = {
    {"as the example", 0.006, 0.006, 0.3, 1011600, 249500, 0.07},
    {"more in than out", 0.0065, 0.0055, 0.3, 1011600, 249500, 0.07},
    {"less air", 0.006, 0.006, 0.2, 1030000, 250000, 0.07},
    {"short liquid zone", 0.006, 0.0062, 0.3, 1000000, 250500, 0.035},
};

// Along the rates, the zones' charge changes at m_in - m_out less what the
// inputs' share asks, and their energy at the flows' enthalpy less the
// heat: d/dt by a small step along dx, with the test's own inventory.
void expect_balances(Coil &c, const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS], double mode,
                     const double dx[N_CONDENSER_STATES], const InletDrift &drift, const std::vector<double> &y,
                     const std::string &what)
{
    const double eps = 1e-3; // s
    double x1[N_CONDENSER_STATES], x0[N_CONDENSER_STATES];
    for (int i = 0; i < N_CONDENSER_STATES; ++i) {
        x1[i] = x[i] + eps * dx[i];
        x0[i] = x[i] - eps * dx[i];
    }
    const kvtest::Inventory a = c.inventory(x0, u, mode), b = c.inventory(x1, u, mode);
    const double dM = (b.M - a.M) / (2 * eps), dE = (b.E - a.E) / (2 * eps);
    const double want_M = u[U_M_IN] - u[U_M_OUT] - drift.mass;
    const double want_E = u[U_M_IN] * u[U_H_IN] - u[U_M_OUT] * y[Y_H_OUT] - y[Y_Q1] - y[Y_Q2] - y[Y_Q3] - drift.energy;
    // Against the size of the flows that make the changes.
    EXPECT_NEAR(dM, want_M, 1e-4 * u[U_M_IN]) << what << ": charge";
    EXPECT_NEAR(dE, want_E, 1e-4 * (y[Y_Q1] + y[Y_Q2] + std::fabs(y[Y_Q3]))) << what << ": energy";
}

TEST(CondenserDerivatives, ThreeZoneRatesHoldTheChargeTheEnergyAndTheLiquidZoneBalance)
{
    for (const char *type : {"CRO_UNMIX_MIX_1", "PLATE_1_1_CU_1"}) {
        Coil c(type);
        for (const RateCase &k : rate_cases) {
            c.s.m_s = k.m_air;
            const std::string what = std::string(type) + ", " + k.what;
            // The states' L1 and gamma are not what the rates use.
            const double x[N_CONDENSER_STATES] = {0.155, k.P, k.h3, k.L3, 0.1};
            const double u[N_REFRIGERANT_INPUTS] = {k.m_in, k.m_out, 446300, k.P + 5000};
            const std::vector<double> y = c.outputs(x, u, 1.0);
            for (const InletDrift &drift : {InletDrift{}, InletDrift{2e-4, 50.0}}) {
                double dx[N_CONDENSER_STATES];
                three_zone_derivatives(dx, x, u, c.s, y.data(), drift, c.p, coolprop());
                EXPECT_EQ(dx[X_L1], 0.0) << what;
                EXPECT_EQ(dx[X_GAMMA], 0.0) << what;
                for (int i = 0; i < N_CONDENSER_STATES; ++i) ASSERT_TRUE(std::isfinite(dx[i])) << what << ", " << i;
                expect_balances(c, x, u, 1.0, dx, drift, y, what);

                // The liquid zone's own balance: its mass with the inflow
                // from its energy balance.
                ZoneProperties z;
                const double s[N_CONDENSER_STATES] = {y[Y_L1_USED], k.P, k.h3, k.L3, y[Y_GAMMA_USED]};
                three_zone_properties(z, s, u, R134A, coolprop());
                const double d3 = z.h_l - k.h3, r3 = z.rho3, L3 = k.L3;
                EXPECT_LT(relative_residual({-L3 / (d3 * r3) * dx[X_P], (L3 / d3 - L3 * z.drho3_dh / r3) * dx[X_H3],
                                             -dx[X_L3]},
                                            (k.m_out - y[Y_Q3] / d3) / (r3 * c.p.V)),
                          1e-12)
                    << what << ": liquid zone";
            }
        }
    }
}

TEST(CondenserDerivatives, TwoZoneRatesHoldTheChargeTheEnergyAndTheVapourZoneBalance)
{
    Coil c;
    for (const RateCase &k : rate_cases) {
        // L3 is what the last three-zone phase left; h3 relaxes.
        const double x[N_CONDENSER_STATES] = {0.15, k.P, k.h3, k.L3, 0.85};
        const double u[N_REFRIGERANT_INPUTS] = {k.m_in, k.m_out, 446300, k.P + 5000};
        c.s.m_s = k.m_air;
        const std::vector<double> y = c.outputs(x, u, 2.0);
        for (const InletDrift &drift : {InletDrift{}, InletDrift{-2e-4, -50.0}}) {
            double dx[N_CONDENSER_STATES];
            two_zone_derivatives(dx, x, u, y.data(), drift, c.p, coolprop());
            EXPECT_EQ(dx[X_L3], 0.0) << k.what;
            for (int i = 0; i < N_CONDENSER_STATES; ++i) ASSERT_TRUE(std::isfinite(dx[i])) << k.what << ", " << i;
            expect_balances(c, x, u, 2.0, dx, drift, y, k.what);

            ZoneProperties z;
            two_zone_properties(z, x, u, R134A, coolprop());
            const Vapour v(z, x[X_L1], k.m_in, u[U_H_IN], y[Y_H_M1], y[Y_Q1], c.p.V);
            EXPECT_LT(relative_residual({dx[X_L1], v.Wv * dx[X_P]}, v.Nv), 1e-12) << k.what << ": vapour mass";
            EXPECT_DOUBLE_EQ(dx[X_H3], c.p.Kh * (z.h_l - k.h3)) << k.what;
        }
    }
}

TEST(CondenserDerivatives, TwoZoneRatesStayFiniteWhereTheLiquidDensityCallFailsAtTheSaturatedLiquid)
{
    // In two zones h3 relaxes onto the saturated liquid, and CoolProp's
    // density at (P, h) a few 1e-4 J/kg below it is, at some pairs,
    // infinite: the rates were not numbers, and the closed cycle stopped
    // there (the states of three envelope points, 4 to 54.5 s into their
    // runs). The liquid zone's density comes from the saturated liquid's
    // line there, and the rates are those of the neighbouring states.
    struct Case {
        const char *what, *fluid;
        double x[N_CONDENSER_STATES], u[N_REFRIGERANT_INPUTS], T_si;
    } cases[] = {
        {"R410A, 40 degC air, 60 rev/s, half open, t = 4 s", "R410A",
         {0.52200193966483543, 3753718.0654278188, 305826.82449300704, 0.018201704764769976, 0.74840115421998044},
         {0.01054751196121255, 0.01054751196121255, 520101.65793074633, 3753718.066684972}, 313.15},
        {"R410A, 45 degC air, 40 rev/s, 0.45 open, t = 54.5 s", "R410A",
         {0.48419949712690158, 3771264.2538735066, 306348.41986321285, 0.018169051473359496, 0.75906873163020294},
         {0.0088944956300093109, 0.0088944956300093109, 506407.14076496335, 3771264.2513145101}, 318.15},
        {"R32, 45 degC air, 80 rev/s, 0.7 open, t = 50.5 s", "R32",
         {0.7159203534601124, 4606224.0847159885, 342817.37030311557, 0.0090767218356031867, 0.8831617245580039},
         {0.010241053351221403, 0.010241053351221403, 670101.39832992246, 4606224.0845830245}, 318.15},
    };
    for (const Case &k : cases) {
        Coil c;
        std::strcpy(c.p.refrigerant, k.fluid);
        c.s.T_si = k.T_si;
        c.p.Kh = 0.0; // h3 held: the rates depend on it through the liquid's density alone
        const double P_out = 2 * k.x[X_P] - k.u[U_P_IN];
        const double P_m3 = P_out + 0.5 * k.x[X_L3] * (k.u[U_P_IN] - P_out);
        const double h_l = coolprop()("H", "P", P_m3, "Q", 0, k.fluid);
        ASSERT_LT(h_l - k.x[X_H3], 1e-3) << k.what << ": h3 at the saturated liquid";
        EXPECT_FALSE(std::isfinite(coolprop()("D", "P", P_m3, "H", k.x[X_H3], k.fluid)))
            << k.what << ": the property call no longer fails here, so this case no longer tests the fallback";

        auto rates = [&](const double *x, double *dx) {
            const std::vector<double> y = c.outputs(x, k.u, 2.0);
            two_zone_derivatives(dx, x, k.u, y.data(), InletDrift{}, c.p, coolprop());
        };
        double dx[N_CONDENSER_STATES], near[N_CONDENSER_STATES];
        rates(k.x, dx);
        for (int i = 0; i < N_CONDENSER_STATES; ++i) ASSERT_TRUE(std::isfinite(dx[i])) << k.what << ", rate " << i;
        // 5 mJ/kg further from the saturated liquid, where the call answers.
        double x_near[N_CONDENSER_STATES];
        std::copy(k.x, k.x + N_CONDENSER_STATES, x_near);
        x_near[X_H3] -= 5e-3;
        ASSERT_TRUE(std::isfinite(coolprop()("D", "P", P_m3, "H", x_near[X_H3], k.fluid))) << k.what;
        rates(x_near, near);
        // (both near rest: the same to within what a steady solve leaves,
        // 1e-8 of each state's size per second)
        for (int i : {X_L1, X_P, X_GAMMA})
            EXPECT_NEAR(dx[i], near[i], 1e-8 * std::max(1.0, std::fabs(k.x[i]))) << k.what << ", rate " << i;
    }
}

TEST(CondenserDerivatives, PressureFollowsTheMassAndHeatThatAreNotBalanced)
{
    // The same state, with less air or more refrigerant coming in,
    // condenses at a higher pressure: dP/dt grows.
    Coil c;
    const double x[N_CONDENSER_STATES] = {0.15, 1011600, 249500, 0.07, 0.85};
    auto rate = [&](double mode, double m_in, double m_air) {
        const double u[N_REFRIGERANT_INPUTS] = {m_in, 0.006, 446300, 1016600};
        c.s.m_s = m_air;
        const std::vector<double> y = c.outputs(x, u, mode);
        double dx[N_CONDENSER_STATES];
        if (mode == 1.0) three_zone_derivatives(dx, x, u, c.s, y.data(), InletDrift{}, c.p, coolprop());
        else two_zone_derivatives(dx, x, u, y.data(), InletDrift{}, c.p, coolprop());
        return dx[X_P];
    };
    for (double mode : {1.0, 2.0}) {
        EXPECT_GT(rate(mode, 0.006, 0.25), rate(mode, 0.006, 0.3)) << "mode " << mode << ": less air";
        EXPECT_GT(rate(mode, 0.0065, 0.3), rate(mode, 0.006, 0.3)) << "mode " << mode << ": more refrigerant in";
    }
}

TEST(CondenserDerivatives, VanishingDenominatorsGiveRatesThatAreNotFinite)
{
    const CondenserParameters p = parameters();
    const double u[N_REFRIGERANT_INPUTS] = {M_R, M_R, H_SUPERHEATED, P_IN};
    const Operating o{0.12, 0.83, 70, 880, 40, 300000};
    const SecondaryInlet s{303.15, 0.3, 101325};
    double dx[N_CONDENSER_STATES];

    // No two-phase zone left: L1 + L3 = 1.
    const double full[N_CONDENSER_STATES] = {0.75, P_MEAN, 245000, 0.25, 0.83};
    Operating o_full = o;
    o_full.L1 = 0.75;
    two_zone_derivatives(dx, full, u, main_output(o_full, full, u).data(), InletDrift{}, p, coolprop());
    EXPECT_FALSE(std::isfinite(dx[X_P])) << "two zones, L2 = 0";

    // The liquid zone's outlet at the saturated liquid: hl - h3 = 0.
    const double P3 = 2 * P_MEAN - P_IN + 0.1 * 2 * (P_IN - P_MEAN);
    const double at_hl[N_CONDENSER_STATES] = {0.5, P_MEAN, sat("H", P3, 0), 0.1, 0.1};
    three_zone_derivatives(dx, at_hl, u, s, main_output(o, at_hl, u).data(), InletDrift{}, p, coolprop());
    EXPECT_FALSE(std::isfinite(dx[X_L3])) << "three zones, h3 = hl";
}

// --- Mode switching -------------------------------------------------------

// The inputs of one update, with the initial constants of the stored inlet.
struct Update {
    double x_out[N_CONDENSER_STATES] = {0.12, P_MEAN, 245000, 0.1, 0.5};
    double dx[N_CONDENSER_STATES] = {0, 0, 0, 0, 0};
    double x_live[N_CONDENSER_STATES] = {0.3, P_MEAN, 245000, 0.1, 0.6};
    double inlet[N_STORED_INLET] = {0.0056, 0.0056, 430000, 1740000};
    double u[N_REFRIGERANT_INPUTS] = {M_R, M_R, H_SUPERHEATED, P_IN};
    SecondaryInlet s{303.15, 0.3, 101325};
    double y[N_STORED_OUTPUTS];
    double mode = 1.0;
    Update()
    {
        std::fill(y, y + N_STORED_OUTPUTS, NaN);
        y[Y_U] = 0.78;
        y[Y_L1_USED] = 0.14;
        y[Y_GAMMA_USED] = 0.84;
    }
};

TEST(CondenserModeSwitch, TransitionsAndTheirSideEffects)
{
    const CondenserParameters p = parameters(); // Lmin 0.05, Lmin_gamma 0.01
    // With a superheated inlet gamma_full is the void fraction of quality
    // 0.5 at P (about 0.85 here): gamma 0.5 is short of it by 0.35.
    const double gamma_full = void_fraction_from_quality(P_MEAN, 0.5, R134A, coolprop());
    ASSERT_GT(0.78 * (gamma_full - 0.5), 0.2);

    struct Case {
        const char *what;
        double mode, L3_out, dL3, gamma_out, dgamma, live_L3, h_stored;
        double new_mode, L1, gamma, L3; // expected; NaN: as before
    };
    const double same = NaN;
    const Case cases[] = {
        // three zones
        {"1: liquid zone short and shrinking", 1.0, 0.04, -1e-3, 0.5, 0, 0.1, 430000, 2.0, 0.14, 0.84, same},
        {"1: no derivative call yet", 1.0, 0.04, 0, 0.5, 0, 0.1, 430000, 1.0, same, same, same},
        {"1: short but growing", 1.0, 0.04, 1e-3, 0.5, 0, 0.1, 430000, 1.0, same, same, same},
        {"1: exactly Lmin and shrinking", 1.0, 0.05, -1e-3, 0.5, 0, 0.1, 430000, 1.0, same, same, same},
        {"1: long enough", 1.0, 0.2, -1e-3, 0.5, 0, 0.1, 430000, 1.0, same, same, same},
        {"1: NaN rate", 1.0, 0.04, NaN, 0.5, 0, 0.1, 430000, 1.0, same, same, same},
        {"1.5 is mode 1, written back as it was", 1.5, 0.2, -1e-3, 0.5, 0, 0.1, 430000, 1.5, same, same, same},
        {"1.5 switching gives exactly 2", 1.5, 0.04, -1e-3, 0.5, 0, 0.1, 430000, 2.0, 0.14, 0.84, same},
        // two zones
        // (this coil passes no heat: no three-zone layout holds what the
        // two zones hold, and the two zones go on)
        {"2: too little vapour, but no liquid zone to form", 2.0, 0.03, 0, 0.5, -1e-3, 0.03, 430000, 2.0, same, same,
         same},
        {"2: no derivative call yet", 2.0, 0.03, 0, 0.5, 0, 0.03, 430000, 2.0, same, same, same},
        {"2: void fraction rising", 2.0, 0.03, 0, 0.5, 1e-3, 0.03, 430000, 2.0, same, same, same},
        {"2: void fraction near gamma_full", 2.0, 0.03, 0, gamma_full - 0.01, -1e-3, 0.03, 430000, 2.0, same, same,
         same},
        {"2: subcooled stored inlet, gamma_full = 0", 2.0, 0.03, 0, 0.5, -1e-3, 0.03, 200000, 2.0, same, same, same},
        {"2.9 is mode 2", 2.9, 0.03, 0, 0.5, 1e-3, 0.03, 430000, 2.9, same, same, same},
        // no model
        {"3 ends as 0", 3.0, 0.04, -1e-3, 0.5, -1e-3, 0.03, 430000, 0.0, same, same, same},
        {"0 stays 0", 0.0, 0.04, -1e-3, 0.5, -1e-3, 0.03, 430000, 0.0, same, same, same},
        {"-1 ends as 0", -1.0, 0.04, -1e-3, 0.5, -1e-3, 0.03, 430000, 0.0, same, same, same},
        {"NaN ends as 0", NaN, 0.04, -1e-3, 0.5, -1e-3, 0.03, 430000, 0.0, same, same, same},
    };
    for (const Case &c : cases) {
        Update u;
        u.mode = c.mode;
        u.x_out[X_L3] = c.L3_out;
        u.dx[X_L3] = c.dL3;
        u.x_out[X_GAMMA] = c.gamma_out;
        u.dx[X_GAMMA] = c.dgamma;
        u.x_live[X_L3] = c.live_L3;
        u.inlet[INLET_H_IN] = c.h_stored;
        const Update before = u;
        const double m =
            condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.u, u.s, u.y, u.mode, p, coolprop());
        EXPECT_EQ(m, c.new_mode) << c.what;
        auto expect = [&](double expected, double was, double is, const char *name) {
            EXPECT_EQ(is, std::isnan(expected) ? was : expected) << c.what << ": " << name;
        };
        expect(c.L1, before.x_live[X_L1], u.x_live[X_L1], "live L1");
        expect(c.gamma, before.x_live[X_GAMMA], u.x_live[X_GAMMA], "live gamma");
        expect(c.L3, before.x_live[X_L3], u.x_live[X_L3], "live L3");
        EXPECT_EQ(u.x_live[X_P], before.x_live[X_P]) << c.what;
        EXPECT_EQ(u.x_live[X_H3], before.x_live[X_H3]) << c.what;
    }
}

TEST(CondenserModeSwitch, EnteringTwoZonesKeepsL1WhereTheVapourZoneDidNotFit)
{
    const CondenserParameters p = parameters();
    for (double L1_used : {SEARCH_FAILED, 0.97, NaN}) {
        Update u;
        u.x_out[X_L3] = 0.04;
        u.dx[X_L3] = -1e-3;
        u.y[Y_L1_USED] = L1_used;
        EXPECT_EQ(condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.u, u.s, u.y, 1.0, p, coolprop()),
                  2.0);
        EXPECT_EQ(u.x_live[X_L1], 0.3) << "L1 used " << L1_used;
        EXPECT_EQ(u.x_live[X_GAMMA], 0.84) << "L1 used " << L1_used;
    }
}

TEST(CondenserModeSwitch, TwoZoneTestAsksForTheStoredInletOnEveryUpdate)
{
    // The quality of the inlet stored by the previous update (at first the
    // initial constants), then the void fraction at the state's pressure.
    const CondenserParameters p = parameters();
    for (double dgamma : {1e-3}) { // (a switch would go on to look for its liquid zone)
        Update u;
        u.x_out[X_GAMMA] = 0.5;
        u.dx[X_GAMMA] = dgamma;
        calls.clear();
        condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.u, u.s, u.y, 2.0, p, logging_coolprop);
        std::vector<Call> expected = {{"H", "P", 1740000, "Q", 0}, {"H", "P", 1740000, "Q", 1}};
        saturation_calls(expected, P_MEAN);
        ASSERT_GE(calls.size(), expected.size());
        calls.resize(expected.size()); // a switch then looks for its liquid zone
        EXPECT_EQ(calls, expected) << "dgamma/dt " << dgamma << " (430 kJ/kg is superheated at 17.4 bar)";
    }
    // The three-zone test asks for the saturated liquid where the liquid
    // zone starts (has it run dry?), and for the latent heat there only
    // where the liquid warms below the saturated liquid, where the margin
    // decides.
    const double P_out = 2 * P_MEAN - P_IN, P3 = P_out + Update().x_out[X_L3] * (P_IN - P_out);
    const std::vector<Call> liquid = {{"H", "P", P3, "Q", 0}};
    const std::vector<Call> both = {{"H", "P", P3, "Q", 0}, {"H", "P", P3, "Q", 1}};
    const struct {
        double dh3;
        std::vector<Call> asked;
    } cases[] = {{0.0, liquid}, {-1.0, liquid}, {1.0, both}};
    for (const auto &k : cases) {
        Update u;
        u.dx[X_H3] = k.dh3;
        calls.clear();
        condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.u, u.s, u.y, 1.0, p, logging_coolprop);
        EXPECT_EQ(calls, k.asked) << "dh3/dt " << k.dh3;
    }
}

TEST(CondenserModeSwitch, ALiquidZoneThatRunsDryEndsTheThreeZones)
{
    // The outlet within a thousandth of the latent heat of the saturated
    // liquid, and still warming: two zones. Cooling again (a zone that has
    // just formed), or clearly subcooled: three zones go on.
    Coil c;
    const double P_out = 2 * 1011600.0 - 1016600, P3 = P_out + 0.07 * (1016600 - P_out);
    const double h_l = sat("H", P3, 0), h_v = sat("H", P3, 1);
    struct Case {
        double below, dh3, mode;
    };
    for (const Case &k : {Case{0.5e-3, 10, 2.0}, Case{0.5e-3, -10, 1.0}, Case{2e-3, 10, 1.0}}) {
        Update u;
        u.u[U_P_IN] = 1016600;
        u.x_out[X_P] = 1011600;
        u.x_out[X_L3] = 0.07;
        u.x_out[X_H3] = h_l - k.below * (h_v - h_l);
        u.dx[X_H3] = k.dh3;
        u.dx[X_L3] = 1e-3;
        EXPECT_EQ(condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.u, u.s, u.y, 1.0, c.p, coolprop()),
                  k.mode)
            << k.below << " of the latent heat below, dh3/dt " << k.dh3;
    }
}

TEST(CondenserModeSwitch, EnteringThreeZonesKeepsTheChargeAndTheEnergy)
{
    // Two zones whose two-phase zone holds more liquid than a completely
    // condensing one: the excess gathers as a liquid zone of at least Lmin,
    // below the saturated liquid, holding what the two zones held.
    Coil c;
    c.p.Lmin = 0.02;
    c.p.Lmin_gamma = 0.01;
    Update u;
    u.u[U_H_IN] = 446300;
    u.u[U_P_IN] = 1016600;
    std::copy(u.u + U_H_IN, u.u + U_P_IN + 1, u.inlet + INLET_H_IN);
    const double P_out = 2 * 1011600.0 - 1016600, P3 = P_out + 0.02 * (1016600 - P_out);
    const double x[N_CONDENSER_STATES] = {0.16, 1011600, sat("H", P3, 0) - 100, 0.02, 0.8};
    std::copy(x, x + N_CONDENSER_STATES, u.x_out);
    std::copy(x, x + N_CONDENSER_STATES, u.x_live);
    const std::vector<double> y = c.outputs(x, u.u, 2.0);
    std::copy(y.begin(), y.begin() + N_STORED_OUTPUTS, u.y);
    u.dx[X_GAMMA] = -1e-3;
    const kvtest::Inventory before = c.inventory(x, u.u, 2.0);

    ASSERT_EQ(condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.u, u.s, u.y, 2.0, c.p, coolprop()), 1.0);
    const kvtest::Inventory after = c.inventory(u.x_live, u.u, 1.0);
    EXPECT_NEAR(after.M, before.M, 1e-9 * before.M);
    // The energy to what the liquid zone's subcooling by twice the dry
    // margin holds, where holding it exactly left no liquid below saturation.
    const double h_l_after = sat("H", P_out + u.x_live[X_L3] * (1016600 - P_out), 0);
    const double margin = 2e-3 * (sat("H", P_out + u.x_live[X_L3] * (1016600 - P_out), 1) - h_l_after);
    EXPECT_NEAR(after.E, before.E, 1.5 * c.p.V * u.x_live[X_L3] * 1300 * margin);
    EXPECT_GE(u.x_live[X_L3], c.p.Lmin);
    const double P3_after = P_out + u.x_live[X_L3] * (1016600 - P_out);
    EXPECT_LT(u.x_live[X_H3], sat("H", P3_after, 0));
    EXPECT_EQ(u.x_live[X_P], x[X_P]) << "the pressure does not jump";
}

} // namespace
