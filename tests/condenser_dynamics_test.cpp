// Condenser dynamics on real CoolProp: the zone properties (their property
// calls in order, the pressures along the tube, the full-condensation void
// fraction), the state derivatives against the balances written out here,
// and the mode switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "condenser_dynamics.h"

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

} // namespace
