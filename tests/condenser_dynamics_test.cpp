// Condenser dynamics on real CoolProp: the zone properties (their property
// calls in order, the pressures along the tube, the full-condensation void
// fraction), the state derivatives against the balances written out here,
// and the mode switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "condenser_dynamics.h"
#include "effectiveness.h"

namespace {

constexpr const char *R134A = "R134a";
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

PropertyFunction coolprop()
{
    static void *lib = dlopen(KELVARN_COOLPROP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    return reinterpret_cast<PropertyFunction>(dlsym(lib, "PropsSI"));
}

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

TEST(CondenserDerivatives, ThreeZoneRatesSatisfyTheLiquidEnergyAndTotalMassBalances)
{
    const CondenserParameters p = parameters();
    for (const DerivativeCase &c : derivative_cases) {
        // L1 and gamma of the states are not what the rates use.
        const double x[N_CONDENSER_STATES] = {0.5, P_MEAN, c.h3, c.L3, 0.1};
        const double u[N_REFRIGERANT_INPUTS] = {c.m_in, c.m_out, H_SUPERHEATED, P_IN};
        const std::vector<double> y = main_output(c.o, x, u);
        double dx[N_CONDENSER_STATES];
        three_zone_derivatives(dx, x, u, y.data(), p, coolprop());

        EXPECT_EQ(dx[X_L1], 0.0) << c.what;
        EXPECT_EQ(dx[X_GAMMA], 0.0) << c.what;
        for (int i = 0; i < N_CONDENSER_STATES; ++i) EXPECT_TRUE(std::isfinite(dx[i])) << c.what << ", state " << i;

        ZoneProperties z;
        const double s[N_CONDENSER_STATES] = {c.o.L1, P_MEAN, c.h3, c.L3, c.o.gamma};
        three_zone_properties(z, s, u, R134A, coolprop());
        const Vapour v(z, c.o.L1, c.m_in, H_SUPERHEATED, y[Y_H_M1], c.o.Q1, p.V);
        const double L1 = c.o.L1, L3 = c.L3, L2 = 1 - L1 - L3, V = p.V;
        const double hl = z.h_l, hv = z.h_v, h2 = z.h2, r2 = z.rho2, r3 = z.rho3, d3 = hl - c.h3;
        const double Q2 = c.o.Q2, Q3 = c.o.Q3, dgf = z.dgamma_full_dP;
        const double dP = dx[X_P], dh3 = dx[X_H3], dL3 = dx[X_L3];

        // Liquid zone mass, with m_23 from its energy balance.
        const double liquid = relative_residual(
            {-L3 / (d3 * r3) * dP, (L3 / d3 - L3 * z.drho3_dh / r3) * dh3, -dL3}, (c.m_out - Q3 / d3) / (r3 * V));
        EXPECT_LT(liquid, 1e-12) << c.what << ": liquid mass";
        // Two-phase zone energy.
        const double k = r2 * L2 * (hv - hl);
        const double energy = relative_residual(
            {(z.dh2_dP + z.dh2_dgamma * dgf - 1 / r2 + v.psi * (hv - h2) / (r2 * L2) - L3 * (hl - h2) / (d3 * r2 * L2)) /
                 (hv - hl) * dP,
             r3 * L3 * (hl - h2) / (d3 * k) * dh3},
            (v.e1 * (hv - h2) / v.d1 - Q2 - Q3 * (hl - h2) / d3) / (V * k));
        EXPECT_LT(energy, 1e-12) << c.what << ": two-phase energy";
        // Vapour + two-phase - liquid mass: L3' cancels.
        const double tp_P = (L2 / r2) * (z.drho2_dP + z.drho2_dgamma * dgf) + v.psi / r2 - (L3 / r2) / d3;
        const double tp_h = r3 * L3 / (d3 * r2);
        const double tp_b = (v.e1 / v.d1 - Q3 / d3) / (r2 * V);
        const double total = relative_residual({v.Wv * dP, tp_P * dP, tp_h * dh3, -dL3, L3 / (d3 * r3) * dP,
                                                -(L3 / d3 - L3 * z.drho3_dh / r3) * dh3, dL3},
                                               v.Nv + tp_b - (c.m_out - Q3 / d3) / (r3 * V));
        EXPECT_LT(total, 1e-12) << c.what << ": total mass";
        // The vapour row holds only within the sum.
        EXPECT_GT(relative_residual({v.Wv * dP}, v.Nv), 1e-6) << c.what << ": vapour mass alone";
    }
}

TEST(CondenserDerivatives, TwoZoneRatesSatisfyAllThreeBalances)
{
    const CondenserParameters p = parameters();
    for (const DerivativeCase &c : derivative_cases) {
        const double L3 = c.L3; // kept from the last three-zone phase
        const double x[N_CONDENSER_STATES] = {c.o.L1, P_MEAN, c.h3, L3, c.o.gamma};
        const double u[N_REFRIGERANT_INPUTS] = {c.m_in, c.m_out, H_SUPERHEATED, P_IN};
        Operating o = c.o;
        o.Q3 = 0.0;
        const std::vector<double> y = main_output(o, x, u);
        double dx[N_CONDENSER_STATES];
        two_zone_derivatives(dx, x, u, y.data(), p, coolprop());

        EXPECT_EQ(dx[X_L3], 0.0) << c.what;
        for (int i = 0; i < N_CONDENSER_STATES; ++i) EXPECT_TRUE(std::isfinite(dx[i])) << c.what << ", state " << i;

        ZoneProperties z;
        two_zone_properties(z, x, u, R134A, coolprop());
        const Vapour v(z, o.L1, c.m_in, H_SUPERHEATED, y[Y_H_M1], o.Q1, p.V);
        const double L1 = o.L1, L2 = 1 - L1 - L3, V = p.V;
        const double hl = z.h_l, hv = z.h_v, h2 = z.h2, r2 = z.rho2;
        const double dL1 = dx[X_L1], dP = dx[X_P], dg = dx[X_GAMMA];

        EXPECT_LT(relative_residual({dL1, v.Wv * dP}, v.Nv), 1e-12) << c.what << ": vapour mass";
        EXPECT_LT(relative_residual({-dL1, ((L2 / r2) * z.drho2_dP + v.psi / r2) * dP, (L2 / r2) * z.drho2_dgamma * dg},
                                    (v.e1 / v.d1 - c.m_out) / (r2 * V)),
                  1e-12)
            << c.what << ": two-phase mass";
        EXPECT_LT(relative_residual({(z.dh2_dP - 1 / r2 + v.psi * (hv - h2) / (r2 * L2)) / (hv - hl) * dP,
                                     z.dh2_dgamma / (hv - hl) * dg},
                                    (v.e1 * (hv - h2) / v.d1 - o.Q2 - c.m_out * (o.h_out - h2)) /
                                        (r2 * V * L2 * (hv - hl))),
                  1e-12)
            << c.what << ": two-phase energy";
        EXPECT_DOUBLE_EQ(dx[X_H3], p.Kh * (hl - c.h3)) << c.what;

        // h3 at the saturated liquid stays there.
        double x_sat[N_CONDENSER_STATES];
        std::copy(x, x + N_CONDENSER_STATES, x_sat);
        x_sat[X_H3] = z.h_l;
        two_zone_derivatives(dx, x_sat, u, y.data(), p, coolprop());
        EXPECT_EQ(dx[X_H3], 0.0) << c.what;
    }
}

TEST(CondenserDerivatives, PressureFollowsTheMassAndHeatThatAreNotBalanced)
{
    // The same state, with less heat taken or more refrigerant coming in,
    // condenses at a higher pressure: dP/dt grows.
    const CondenserParameters p = parameters();
    const double x[N_CONDENSER_STATES] = {0.12, P_MEAN, 245000, 0.1, 0.83};
    auto rate = [&](bool three_zones, double m_in, double heat_share) {
        const double u[N_REFRIGERANT_INPUTS] = {m_in, 0.006, H_SUPERHEATED, P_IN};
        const Operating o{0.12, 0.83, 70 * heat_share, 880 * heat_share, three_zones ? 40 * heat_share : 0.0, 300000};
        const std::vector<double> y = main_output(o, x, u);
        double dx[N_CONDENSER_STATES];
        (three_zones ? three_zone_derivatives : two_zone_derivatives)(dx, x, u, y.data(), p, coolprop());
        return dx[X_P];
    };
    for (bool three_zones : {true, false}) {
        const char *mode = three_zones ? "three zones" : "two zones";
        EXPECT_GT(rate(three_zones, 0.006, 0.8), rate(three_zones, 0.006, 1.0)) << mode << ": less heat taken";
        EXPECT_GT(rate(three_zones, 0.007, 1.0), rate(three_zones, 0.006, 1.0)) << mode << ": more refrigerant in";
    }
}

TEST(CondenserDerivatives, VanishingDenominatorsGiveRatesThatAreNotFinite)
{
    const CondenserParameters p = parameters();
    const double u[N_REFRIGERANT_INPUTS] = {M_R, M_R, H_SUPERHEATED, P_IN};
    const Operating o{0.12, 0.83, 70, 880, 40, 300000};
    double dx[N_CONDENSER_STATES];

    // No two-phase zone left: L1 + L3 = 1.
    const double full[N_CONDENSER_STATES] = {0.75, P_MEAN, 245000, 0.25, 0.83};
    Operating o_full = o;
    o_full.L1 = 0.75;
    two_zone_derivatives(dx, full, u, main_output(o_full, full, u).data(), p, coolprop());
    EXPECT_FALSE(std::isfinite(dx[X_P])) << "two zones, L2 = 0";
    three_zone_derivatives(dx, full, u, main_output(o_full, full, u).data(), p, coolprop());
    EXPECT_FALSE(std::isfinite(dx[X_P])) << "three zones, L2 = 0";

    // The liquid zone's outlet at the saturated liquid: hl - h3 = 0.
    const double P3 = 2 * P_MEAN - P_IN + 0.1 * 2 * (P_IN - P_MEAN);
    const double at_hl[N_CONDENSER_STATES] = {0.5, P_MEAN, sat("H", P3, 0), 0.1, 0.1};
    three_zone_derivatives(dx, at_hl, u, main_output(o, at_hl, u).data(), p, coolprop());
    EXPECT_FALSE(std::isfinite(dx[X_H3])) << "three zones, h3 = hl";
}

// --- Mode switching -------------------------------------------------------

// The inputs of one update, with the initial constants of the stored inlet.
struct Update {
    double x_out[N_CONDENSER_STATES] = {0.12, P_MEAN, 245000, 0.1, 0.5};
    double dx[N_CONDENSER_STATES] = {0, 0, 0, 0, 0};
    double x_live[N_CONDENSER_STATES] = {0.3, P_MEAN, 245000, 0.1, 0.6};
    double inlet[N_STORED_INLET] = {0.0056, 0.0056, 430000, 1740000};
    double y[N_STORED_OUTPUTS];
    double mode = 1.0;
    double reset = 0.0;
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
        double new_mode, L1, gamma, L3, reset; // expected; NaN: as before
    };
    const double same = NaN;
    const Case cases[] = {
        // three zones
        {"1: liquid zone short and shrinking", 1.0, 0.04, -1e-3, 0.5, 0, 0.1, 430000, 2.0, 0.14, 0.84, same, 0},
        {"1: no derivative call yet", 1.0, 0.04, 0, 0.5, 0, 0.1, 430000, 1.0, same, same, same, 0},
        {"1: short but growing", 1.0, 0.04, 1e-3, 0.5, 0, 0.1, 430000, 1.0, same, same, same, 0},
        {"1: exactly Lmin and shrinking", 1.0, 0.05, -1e-3, 0.5, 0, 0.1, 430000, 1.0, same, same, same, 0},
        {"1: long enough", 1.0, 0.2, -1e-3, 0.5, 0, 0.1, 430000, 1.0, same, same, same, 0},
        {"1: NaN rate", 1.0, 0.04, NaN, 0.5, 0, 0.1, 430000, 1.0, same, same, same, 0},
        {"1.5 is mode 1, written back as it was", 1.5, 0.2, -1e-3, 0.5, 0, 0.1, 430000, 1.5, same, same, same, 0},
        {"1.5 switching gives exactly 2", 1.5, 0.04, -1e-3, 0.5, 0, 0.1, 430000, 2.0, 0.14, 0.84, same, 0},
        // two zones
        {"2: too little vapour, falling, L3 long", 2.0, 0.5, 0, 0.5, -1e-3, 0.5, 430000, 1.0, same, same, 0.5, 0},
        {"2: switching with L3 short", 2.0, 0.03, 0, 0.5, -1e-3, 0.03, 430000, 1.0, same, same, 0.05, 1},
        {"2: switching with L3 exactly Lmin", 2.0, 0.05, 0, 0.5, -1e-3, 0.05, 430000, 1.0, same, same, 0.05, 1},
        {"2: no derivative call yet", 2.0, 0.03, 0, 0.5, 0, 0.03, 430000, 2.0, same, same, same, 0},
        {"2: void fraction rising", 2.0, 0.03, 0, 0.5, 1e-3, 0.03, 430000, 2.0, same, same, same, 0},
        {"2: void fraction near gamma_full", 2.0, 0.03, 0, gamma_full - 0.01, -1e-3, 0.03, 430000, 2.0, same, same,
         same, 0},
        {"2: subcooled stored inlet, gamma_full = 0", 2.0, 0.03, 0, 0.5, -1e-3, 0.03, 200000, 2.0, same, same, same, 0},
        {"2.9 is mode 2", 2.9, 0.03, 0, 0.5, 1e-3, 0.03, 430000, 2.9, same, same, same, 0},
        // no model
        {"3 ends as 0", 3.0, 0.04, -1e-3, 0.5, -1e-3, 0.03, 430000, 0.0, same, same, same, 0},
        {"0 stays 0", 0.0, 0.04, -1e-3, 0.5, -1e-3, 0.03, 430000, 0.0, same, same, same, 0},
        {"-1 ends as 0", -1.0, 0.04, -1e-3, 0.5, -1e-3, 0.03, 430000, 0.0, same, same, same, 0},
        {"NaN ends as 0", NaN, 0.04, -1e-3, 0.5, -1e-3, 0.03, 430000, 0.0, same, same, same, 0},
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
        const double m = condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.y, u.mode, u.reset, p, coolprop());
        EXPECT_EQ(m, c.new_mode) << c.what;
        auto expect = [&](double expected, double was, double is, const char *name) {
            EXPECT_EQ(is, std::isnan(expected) ? was : expected) << c.what << ": " << name;
        };
        expect(c.L1, before.x_live[X_L1], u.x_live[X_L1], "live L1");
        expect(c.gamma, before.x_live[X_GAMMA], u.x_live[X_GAMMA], "live gamma");
        expect(c.L3, before.x_live[X_L3], u.x_live[X_L3], "live L3");
        EXPECT_EQ(u.x_live[X_P], before.x_live[X_P]) << c.what;
        EXPECT_EQ(u.x_live[X_H3], before.x_live[X_H3]) << c.what;
        EXPECT_EQ(u.reset, c.reset) << c.what << ": reset request";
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
        EXPECT_EQ(condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.y, 1.0, u.reset, p, coolprop()), 2.0);
        EXPECT_EQ(u.x_live[X_L1], 0.3) << "L1 used " << L1_used;
        EXPECT_EQ(u.x_live[X_GAMMA], 0.84) << "L1 used " << L1_used;
    }
}

TEST(CondenserModeSwitch, TwoZoneTestAsksForTheStoredInletOnEveryUpdate)
{
    // The quality of the inlet stored by the previous update (at first the
    // initial constants), then the void fraction at the state's pressure.
    const CondenserParameters p = parameters();
    for (double dgamma : {-1e-3, 1e-3}) {
        Update u;
        u.x_out[X_GAMMA] = 0.5;
        u.dx[X_GAMMA] = dgamma;
        calls.clear();
        condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.y, 2.0, u.reset, p, logging_coolprop);
        std::vector<Call> expected = {{"H", "P", 1740000, "Q", 0}, {"H", "P", 1740000, "Q", 1}};
        saturation_calls(expected, P_MEAN);
        EXPECT_EQ(calls, expected) << "dgamma/dt " << dgamma << " (430 kJ/kg is superheated at 17.4 bar)";
    }
    Update u;
    calls.clear();
    condenser_next_mode(u.x_out, u.dx, u.x_live, u.inlet, u.y, 1.0, u.reset, p, logging_coolprop);
    EXPECT_TRUE(calls.empty()) << "the three-zone test asks for no property";
}

} // namespace
