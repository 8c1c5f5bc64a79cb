// The Condenser: two-phase property functions, the vapour-zone length
// solver and the zone model on real CoolProp, and the plug-in end to end in
// the kelvarn host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "condenser_model.h"

namespace {

constexpr const char *R134A = "R134a";

PropertyFunction coolprop()
{
    static void *lib = dlopen(KELVARN_COOLPROP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    return reinterpret_cast<PropertyFunction>(dlsym(lib, "PropsSI"));
}

// Every property call as "output(input 1 value 1, input 2 value 2)", for
// the tests that count calls or check their order.
std::vector<std::string> calls;
double logging_coolprop(const char *o, const char *a, double x, const char *b, double y, const char *f)
{
    std::ostringstream c;
    c << o << "(" << a << " " << x << ", " << b << " " << y << ")";
    calls.push_back(c.str());
    return coolprop()(o, a, x, b, y, f);
}

double sat(const char *out, double p, double q) { return coolprop()(out, "P", p, "Q", q, R134A); }

// --- Two-phase property functions ----------------------------------------

constexpr double P_COND = 1016600; // R134a, 40 degC saturation

TEST(CondenserTwoPhase, QualityFromEnthalpyIsClippedAndCallsTheLibraryOnlyInside)
{
    const double h_l = sat("H", P_COND, 0.0), h_v = sat("H", P_COND, 1.0);
    const double h_mid = 0.5 * (h_l + h_v);
    struct Case {
        const char *what;
        double h, quality;
        std::size_t calls;
    };
    const Case cases[] = {
        {"subcooled", h_l - 20000, 0.0, 2},
        {"saturated liquid", h_l, 0.0, 2},
        {"half way", h_mid, coolprop()("Q", "P", P_COND, "H", h_mid, R134A), 3},
        {"just below saturated vapour", h_v - 1, coolprop()("Q", "P", P_COND, "H", h_v - 1, R134A), 3},
        {"saturated vapour", h_v, 1.0, 2},
        {"superheated", h_v + 30000, 1.0, 2},
    };
    for (const Case &c : cases) {
        calls.clear();
        EXPECT_EQ(quality_from_enthalpy(P_COND, c.h, R134A, logging_coolprop), c.quality) << c.what;
        ASSERT_EQ(calls.size(), c.calls) << c.what;
        std::ostringstream p;
        p << P_COND;
        EXPECT_EQ(calls[0], "H(P " + p.str() + ", Q 0)") << c.what;
        EXPECT_EQ(calls[1], "H(P " + p.str() + ", Q 1)") << c.what;
    }
    EXPECT_GT(quality_from_enthalpy(P_COND, h_mid, R134A, coolprop()), 0.4);
    EXPECT_LT(quality_from_enthalpy(P_COND, h_mid, R134A, coolprop()), 0.6);
    EXPECT_TRUE(std::isnan(quality_from_enthalpy(P_COND, std::nan(""), R134A, coolprop())))
        << "an enthalpy that is not a number has no quality";
}

// S and the void fraction computed here from CoolProp's saturation values.
double ratio_term(double p)
{
    return std::pow(sat("D", p, 1.0) / sat("D", p, 0.0), 0.89) * std::pow(sat("V", p, 0.0) / sat("V", p, 1.0), 0.18);
}

TEST(CondenserTwoPhase, VoidFractionAndQualityAtTheEndsAndInside)
{
    for (double p : {500000.0, P_COND, 2500000.0}) {
        EXPECT_EQ(void_fraction_from_quality(p, 0.0, R134A, coolprop()), 0.0) << p;
        EXPECT_EQ(void_fraction_from_quality(p, 1.0, R134A, coolprop()), 1.0) << p;
        EXPECT_EQ(quality_from_void_fraction(p, 0.0, R134A, coolprop()), 0.0) << p;
        EXPECT_EQ(quality_from_void_fraction(p, 1.0, R134A, coolprop()), 1.0) << p;
        // Half the mass as vapour: gamma = 1 / (1 + S), S < 1, so gamma > 0.5.
        const double S = ratio_term(p);
        EXPECT_NEAR(void_fraction_from_quality(p, 0.5, R134A, coolprop()), 1.0 / (1.0 + S), 1e-15) << p;
        EXPECT_GT(1.0 / (1.0 + S), 0.5);
        EXPECT_NEAR(quality_from_void_fraction(p, 0.5, R134A, coolprop()), S / (S + 1.0), 1e-15) << p;
    }
    // Both make the four saturation calls at the pressure given, in order.
    for (auto f : {void_fraction_from_quality, quality_from_void_fraction}) {
        calls.clear();
        f(P_COND, 0.3, R134A, logging_coolprop);
        const std::vector<std::string> expected = {"D(P 1.0166e+06, Q 0)", "D(P 1.0166e+06, Q 1)",
                                                   "V(P 1.0166e+06, Q 0)", "V(P 1.0166e+06, Q 1)"};
        EXPECT_EQ(calls, expected);
    }
}

TEST(CondenserTwoPhase, QualityThroughVoidFractionAndBack)
{
    for (double p : {400000.0, P_COND, 3000000.0})
        for (double x : {1e-6, 0.01, 0.25, 0.5, 0.75, 0.99, 1.0 - 1e-9}) {
            const double gamma = void_fraction_from_quality(p, x, R134A, coolprop());
            EXPECT_GT(gamma, x) << "vapour is the lighter phase: p " << p << ", x " << x;
            EXPECT_NEAR(quality_from_void_fraction(p, gamma, R134A, coolprop()), x, 1e-14 * (1 + x))
                << "p " << p << ", x " << x;
        }
}

// The two-phase mean density and enthalpy as functions of their arguments,
// written out here for the differences.
struct TwoPhaseArgs {
    double gamma, rho_l, rho_v, mu_l, mu_v, h_l, h_v;
};
double mean_quality(const TwoPhaseArgs &a)
{
    const double S = std::pow(a.rho_v / a.rho_l, 0.89) * std::pow(a.mu_l / a.mu_v, 0.18);
    return a.gamma * S / (a.gamma * S + 1.0 - a.gamma);
}
double mean_density(const TwoPhaseArgs &a)
{
    const double X = mean_quality(a);
    return 1.0 / ((1.0 - X) / a.rho_l + X / a.rho_v);
}
double mean_enthalpy(const TwoPhaseArgs &a)
{
    const double X = mean_quality(a);
    return (1.0 - X) * a.h_l + X * a.h_v;
}

// Central difference of f in the argument `member`, with a relative step.
template <class F> double central(F f, TwoPhaseArgs a, double TwoPhaseArgs::*member)
{
    const double step = 1e-5 * std::fabs(a.*member);
    TwoPhaseArgs up = a, down = a;
    up.*member += step;
    down.*member -= step;
    return (f(up) - f(down)) / (2.0 * step);
}

TEST(CondenserTwoPhase, ClosedFormPartialsMatchCentralDifferences)
{
    // R134a at 5, 10 and 25 bar (CoolProp's saturation values), and two
    // fluids made up to stretch the ratios.
    std::vector<TwoPhaseArgs> sets;
    for (double p : {500000.0, P_COND, 2500000.0})
        for (double gamma : {0.1, 0.6, 0.95})
            sets.push_back({gamma, sat("D", p, 0), sat("D", p, 1), sat("V", p, 0), sat("V", p, 1), sat("H", p, 0),
                            sat("H", p, 1)});
    sets.push_back({0.5, 900, 300, 2e-4, 5e-5, 100000, 200000});
    sets.push_back({0.3, 1000, 1, 1e-3, 1e-5, -50000, 2500000});

    struct Partial {
        const char *name;
        double TwoPhaseArgs::*member;
        double DensityPartials::*rho;    // null where rho does not depend on it
        double EnthalpyPartials::*h;
    };
    const Partial partials[] = {
        {"rho_l", &TwoPhaseArgs::rho_l, &DensityPartials::d_rho_l, &EnthalpyPartials::d_rho_l},
        {"rho_v", &TwoPhaseArgs::rho_v, &DensityPartials::d_rho_v, &EnthalpyPartials::d_rho_v},
        {"mu_l", &TwoPhaseArgs::mu_l, &DensityPartials::d_mu_l, &EnthalpyPartials::d_mu_l},
        {"mu_v", &TwoPhaseArgs::mu_v, &DensityPartials::d_mu_v, &EnthalpyPartials::d_mu_v},
        {"gamma", &TwoPhaseArgs::gamma, &DensityPartials::d_gamma, &EnthalpyPartials::d_gamma},
        {"h_l", &TwoPhaseArgs::h_l, nullptr, &EnthalpyPartials::d_h_l},
        {"h_v", &TwoPhaseArgs::h_v, nullptr, &EnthalpyPartials::d_h_v},
    };
    for (const TwoPhaseArgs &a : sets) {
        DensityPartials dr;
        EnthalpyPartials dh;
        mean_density_partials(dr, a.gamma, a.rho_l, a.rho_v, a.mu_l, a.mu_v);
        mean_enthalpy_partials(dh, a.gamma, a.rho_l, a.rho_v, a.mu_l, a.mu_v, a.h_l, a.h_v);
        std::ostringstream where;
        where << "gamma " << a.gamma << ", rho_l " << a.rho_l << ", rho_v " << a.rho_v << ": d/d";
        for (const Partial &d : partials) {
            // The differences are good to about 1e-9 of the function's
            // scale over the argument's.
            const double x = std::fabs(a.*d.member);
            if (d.rho) {
                const double expected = central(mean_density, a, d.member);
                EXPECT_NEAR(dr.*d.rho, expected, 1e-7 * std::fabs(expected) + 1e-9 * mean_density(a) / x)
                    << where.str() << d.name << " of the density";
            }
            const double expected = central(mean_enthalpy, a, d.member);
            EXPECT_NEAR(dh.*d.h, expected, 1e-7 * std::fabs(expected) + 1e-9 * std::fabs(a.h_v - a.h_l) / x)
                << where.str() << d.name << " of the enthalpy";
        }
        EXPECT_EQ(dh.d_h_l + dh.d_h_v, 1.0) << where.str() << "h_l + d/dh_v";
        EXPECT_NE(dr.d_gamma, 0.0);
    }
}

TEST(CondenserTwoPhase, EqualPhaseDensitiesLeaveNoDensityChangeWithViscosityOrVoid)
{
    for (double gamma : {0.2, 0.7}) {
        DensityPartials dr;
        mean_density_partials(dr, gamma, 500, 500, 1e-4, 3e-5);
        EXPECT_EQ(dr.d_mu_l, 0.0);
        EXPECT_EQ(dr.d_mu_v, 0.0);
        EXPECT_EQ(dr.d_gamma, 0.0);
        // rho = 1 / ((1 - X) / rho_l + X / rho_v): still X / rho_v^2 rho^2 and the rest.
        EXPECT_GT(dr.d_rho_l, 0.0);
        EXPECT_GT(dr.d_rho_v, 0.0);
        EXPECT_NEAR(dr.d_rho_l + dr.d_rho_v, 1.0, 1e-12);
    }
}

} // namespace
