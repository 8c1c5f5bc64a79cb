// The Condenser: two-phase property functions, the vapour-zone length
// solver and the zone model on real CoolProp, and the plug-in end to end in
// the kelvarn host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bound_properties.hpp"
#include "condenser_model.h"
#include "diagram.hpp"
#include "effectiveness.h"
#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"
#include "model.hpp"
#include "plugin.hpp"
#include "simulation.hpp"

namespace {

// Checks a condenser calculation from the bottom up: quality and void fraction first, then the
// solver for the vapour zone's length, then the zone model built on that length, then the block
// inside the host. The property library is passed in as a function, so a test can hand over the
// real one, a logging wrapper or a function of constants. Exchanger supplies the two example
// set-ups; BlockSpec and condenser_block turn them into model text, which is either driven
// in-process or run by the program and read back as CSV and error text. Many comparisons are
// exact, so they hold while test and code do the same floating-point steps on the same numbers.
constexpr const char *R134A = "R134a";

// Every property call as "output(input 1 value 1, input 2 value 2)", for
// the tests that count calls or check their order.
std::vector<std::string> calls;
// Passes the arguments on and returns the real library's value, so a test can swap it in without
// changing a result. The list is global and grows until it is cleared, so a test clears it just
// before the calls it wants to count.
double logging_coolprop(const char *o, const char *a, double x, const char *b, double y, const char *f)
{
    // A new stream prints six significant digits, so 1016600 Pa is logged as 1.0166e+06. The
    // expected strings in the tests are written in that form; a change of precision here breaks
    // them.
    std::ostringstream c;
    c << o << "(" << a << " " << x << ", " << b << " " << y << ")";
    calls.push_back(c.str());
    return coolprop()(o, a, x, b, y, f);
}

// The saturation value of R134a at pressure p in Pa: q = 0 gives the liquid, q = 1 the vapour. It
// does not go through the log, so expected values built with it leave the call counts alone.
double sat(const char *out, double p, double q) { return coolprop()(out, "P", p, "Q", q, R134A); }

// --- Two-phase property functions ----------------------------------------

constexpr double P_COND = 1016600; // R134a, 40 degC saturation

// At and beyond the saturation limits the two enthalpies that define them settle the answer, so
// two calls are expected; strictly inside, a third call asks the library for the quality. The
// cases at h_l and h_v themselves pin the limits as belonging to the clipped side.
TEST(CondenserTwoPhase, QualityFromEnthalpyIsClippedAndCallsTheLibraryOnlyInside)
{
    const double h_l = sat("H", P_COND, 0.0), h_v = sat("H", P_COND, 1.0);
    // At a fixed pressure the two-phase enthalpy is linear in quality, so the midpoint must have a
    // quality near 0.5 whatever the library's rounding. The bounds 0.4 and 0.6 further down rest
    // on this.
    const double h_mid = 0.5 * (h_l + h_v);
    struct Case {
        const char *what;
        double h, quality;
        std::size_t calls;
    };
    // Inside the two-phase region the expected quality is the library's own answer to the same
    // question, which is why an exact comparison is possible there too.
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
        // Fatal on a mismatch, because the next lines index the first two entries of the list.
        ASSERT_EQ(calls.size(), c.calls) << c.what;
        // Formats the pressure with the same default precision as the logger, so that the strings
        // can match.
        std::ostringstream p;
        p << P_COND;
        EXPECT_EQ(calls[0], "H(P " + p.str() + ", Q 0)") << c.what;
        EXPECT_EQ(calls[1], "H(P " + p.str() + ", Q 1)") << c.what;
    }
    EXPECT_GT(quality_from_enthalpy(P_COND, h_mid, R134A, coolprop()), 0.4);
    EXPECT_LT(quality_from_enthalpy(P_COND, h_mid, R134A, coolprop()), 0.6);
    // NaN compares false with both limits, so it belongs to neither clipped side. It has to come
    // out as NaN and not as a believable 0 or 1.
    EXPECT_TRUE(std::isnan(quality_from_enthalpy(P_COND, std::nan(""), R134A, coolprop())))
        << "an enthalpy that is not a number has no quality";
}

// S and the void fraction computed here from CoolProp's saturation values.
double ratio_term(double p)
{
    // S = (rho_v / rho_l)^0.89 (mu_l / mu_v)^0.18. With it gamma = x / (x + (1 - x) S), and the
    // inverse is x = gamma S / (gamma S + 1 - gamma). For S = 0.1, a quality of 0.5 gives gamma =
    // 0.909, and a void fraction of 0.5 gives x = 0.0909.
    return std::pow(sat("D", p, 1.0) / sat("D", p, 0.0), 0.89) * std::pow(sat("V", p, 0.0) / sat("V", p, 1.0), 0.18);
}

TEST(CondenserTwoPhase, VoidFractionAndQualityAtTheEndsAndInside)
{
    for (double p : {500000.0, P_COND, 2500000.0}) {
        // The ends must be hit exactly, not just closely. Evaluated from left to right, gamma S +
        // 1 - gamma at gamma = 1 can round to something other than S, and the quotient would then
        // miss 1 by a rounding step.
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
        // The 0.3 is read as a quality by one function and as a void fraction by the other; it
        // lies inside (0, 1) for both. The result is dropped, as the log is what is tested.
        f(P_COND, 0.3, R134A, logging_coolprop);
        const std::vector<std::string> expected = {"D(P 1.0166e+06, Q 0)", "D(P 1.0166e+06, Q 1)",
                                                   "V(P 1.0166e+06, Q 0)", "V(P 1.0166e+06, Q 1)"};
        EXPECT_EQ(calls, expected);
    }
}

TEST(CondenserTwoPhase, QualityThroughVoidFractionAndBack)
{
    // The end values sit close to 0 and 1, where the round trip loses most. The tolerance is
    // nearly absolute: at x = 1e-6 it is about 1e-14, which is 1e-8 of the value, and near x = 1
    // it is about 2e-14.
    for (double p : {400000.0, P_COND, 3000000.0})
        for (double x : {1e-6, 0.01, 0.25, 0.5, 0.75, 0.99, 1.0 - 1e-9}) {
            const double gamma = void_fraction_from_quality(p, x, R134A, coolprop());
            // Follows from S < 1, since x + (1 - x) S is then below 1. At x = 1 - 1e-9 the gap is
            // only about 1e-9 (1 - S), still far above the rounding of a double.
            EXPECT_GT(gamma, x) << "vapour is the lighter phase: p " << p << ", x " << x;
            EXPECT_NEAR(quality_from_void_fraction(p, gamma, R134A, coolprop()), x, 1e-14 * (1 + x))
                << "p " << p << ", x " << x;
        }
}

// The two-phase mean density and enthalpy as functions of their arguments,
// written out here for the differences.
struct TwoPhaseArgs {
    // The sets are filled by position, so swapping two fields here would swap values without a
    // compile error. No field may be 0 in a set, because the difference step is a fraction of the
    // field's value.
    double gamma, rho_l, rho_v, mu_l, mu_v, h_l, h_v;
};
// The quality that belongs to the void fraction. For gamma = 0.5, densities 900 and 300 and
// viscosities 2e-4 and 5e-5, S is about 0.483 and X = 0.483 / 1.483, about 0.326. Densities and
// viscosities enter through their ratios alone.
double mean_quality(const TwoPhaseArgs &a)
{
    const double S = std::pow(a.rho_v / a.rho_l, 0.89) * std::pow(a.mu_l / a.mu_v, 0.18);
    return a.gamma * S / (a.gamma * S + 1.0 - a.gamma);
}
// Specific volumes add up by mass, so the mean is taken over 1 / rho. With X = 0.326 and densities
// 900 and 300 it gives about 545, where a plain mass-weighted mean of the densities would give
// about 705.
double mean_density(const TwoPhaseArgs &a)
{
    const double X = mean_quality(a);
    return 1.0 / ((1.0 - X) / a.rho_l + X / a.rho_v);
}
// Enthalpies do add up by mass, so here the mean is linear. The densities and viscosities act on
// it through X alone, which is why the enthalpy has partials in them as well.
double mean_enthalpy(const TwoPhaseArgs &a)
{
    const double X = mean_quality(a);
    return (1.0 - X) * a.h_l + X * a.h_v;
}

// Central difference of f in the argument `member`, with a relative step.
template <class F> double central(F f, TwoPhaseArgs a, double TwoPhaseArgs::*member)
{
    // The step scales with the argument because the members range from about 1e-5 for a viscosity
    // to above 1e6 for an enthalpy; one absolute step could not suit both. The fabs keeps it
    // positive for a negative enthalpy. The error falls with the square of the step, while a much
    // smaller step would lose digits in the subtraction.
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
    // The first made-up fluid has a density ratio of 3, the second one of 1000 and a negative
    // liquid enthalpy. The zero of enthalpy is arbitrary, so the partials must not depend on its
    // sign.
    sets.push_back({0.5, 900, 300, 2e-4, 5e-5, 100000, 200000});
    sets.push_back({0.3, 1000, 1, 1e-3, 1e-5, -50000, 2500000});

    // Ties an argument to the fields holding its two derivatives, so that one loop can move the
    // argument and compare both. A wrong pairing in the table would look like a wrong formula.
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
        // The arguments are loose doubles in the order of TwoPhaseArgs, with liquid before vapour
        // in each pair. The compiler cannot notice two of them exchanged.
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
            // The floor of this tolerance uses h_v - h_l and not the mean enthalpy, because a
            // change of X can move the mean only within that span, whatever zero the enthalpies
            // have.
            const double expected = central(mean_enthalpy, a, d.member);
            EXPECT_NEAR(dh.*d.h, expected, 1e-7 * std::fabs(expected) + 1e-9 * std::fabs(a.h_v - a.h_l) / x)
                << where.str() << d.name << " of the enthalpy";
        }
        // The two derivatives are the mass weights 1 - X and X, so they sum to one at any state.
        EXPECT_EQ(dh.d_h_l + dh.d_h_v, 1.0) << where.str() << "h_l + d/dh_v";
        EXPECT_NE(dr.d_gamma, 0.0);
    }
}

// With both densities at 500 the mean is 500 for any X. Viscosity and void fraction act only
// through X, so their partials carry the factor 1 / rho_v - 1 / rho_l, which is exactly zero here;
// hence the exact comparisons.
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
        // X depends on the ratio of the densities, so scaling both scales the mean alike. From
        // equal densities, raising both by 1 therefore raises the mean by 1, and the two partials
        // sum to 1.
        EXPECT_NEAR(dr.d_rho_l + dr.d_rho_v, 1.0, 1e-12);
    }
}


// --- Vapour-zone length solver and zone model ----------------------------

// The coil and the water-cooled plate pack of the examples, at their
// conditions: 6 g/s of R134a from the compressor, condensing near 40 degC.
constexpr double P_IN = 1016600, P_MEAN = 1011600, H_IN = 446300, M_R = 0.006;

// One of the two example set-ups, ready for direct calls of the solver and the zone model. The
// cross-flow name gives the air coil, and any other name gives the water plate pack; the tests of
// unknown type names rely on that to get a complete geometry around the bad name.
struct Exchanger {
    CondenserParameters p;
    SecondaryInlet s;
    double L1, h3, L3; // states of the example
    explicit Exchanger(const char *type)
    {
        const bool air = std::strcmp(type, "CRO_UNMIX_MIX_1") == 0;
        p.N_pasos = air ? 4 : 2;
        p.N_tubos = air ? 4 : 10;
        p.L_tubos = air ? 0.7 : 0.3;
        p.D_tubos = air ? 0.008 : 0.005;
        p.alfa1 = air ? 200 : 500;
        p.alfa2 = air ? 600 : 1850;
        p.alfa3 = air ? 300 : 1500;
        std::strcpy(p.tipo_intercambiador, type);
        std::strcpy(p.refrigerant, R134A);
        std::strcpy(p.secondary, air ? "Air" : "Water");
        p.Lmin = 0.02;
        // Derives the area and the volume from the counts, length and diameter, so it has to come
        // after those four are set.
        condenser_geometry(p);
        // The fields are the inlet temperature in K, the mass flow and the pressure in Pa, in the
        // same order as the block's second input.
        s = air ? SecondaryInlet{303.15, 0.3, 101325} : SecondaryInlet{303.15, 0.056, 200000};
        L1 = air ? 0.155 : 0.185;
        h3 = air ? 249500 : 249100;
        L3 = air ? 0.07 : 0.04;
    }
    // Taken at the secondary fluid's inlet state. The heat balances below multiply by it, and
    // their tolerances leave no room for a heat capacity at another temperature.
    double c_ps() const { return coolprop()("C", "P", s.P_s, "T", s.T_si, p.secondary); }
};

const char *const TYPES[] = {"CRO_UNMIX_MIX_1", "PLATE_1_1_CU_1"};

TEST(CondenserGeometry, AreaAndVolumeOfTheTubes)
{
    const Exchanger air("CRO_UNMIX_MIX_1");
    // The rounded pi is part of the check. The factor 16 * 0.008 * 0.7 is 0.0896, so a pi with
    // full double precision would move the area by about 1.9e-14 and miss this tolerance of 1e-15.
    EXPECT_NEAR(air.p.A, 3.14159265359 * 16 * 0.008 * 0.7, 1e-15);
    EXPECT_NEAR(air.p.A, 0.281487, 1e-6);
    // The volume pi D^2 / 4 per metre of tube is the wall area pi D times D / 4, here 0.002 m,
    // which gives about 5.63e-4 m3.
    EXPECT_NEAR(air.p.V, air.p.A * 0.002, 1e-18);
}

// The vapour zone's heat on the secondary side at length fraction L1,
// evaluated here at L1 itself, against what the refrigerant gives up down
// to saturated vapour at the end of the zone.
struct VapourBalance {
    double secondary, refrigerant;
};
// Valid for the cross-flow type only: there a zone meets its own share of the secondary flow, so
// the area and the flow are both scaled by L1. In counterflow the vapour zone meets the whole
// flow, already warmed by the other zones.
VapourBalance vapour_balance(const Exchanger &x, double L1, const RefrigerantInlet &r, double P)
{
    // P is the mean of the inlet and outlet pressures, and the pressure falls linearly along the
    // tube. With P_in = 1016600 and P = 1011600 the outlet is at 1006600 Pa, and at L1 = 0.155 the
    // zone ends at 1015050 Pa.
    const double P_out = 2 * P - r.P_in;
    const double P1 = r.P_in - L1 * (r.P_in - P_out);
    const double h_v = sat("H", P1, 1.0);
    // The vapour's heat capacity is taken half way between the inlet and the end of the zone, in
    // pressure and in enthalpy. The end moves with L1, so this value does too.
    const double c_p1 = coolprop()("C", "P", 0.5 * (P1 + r.P_in), "H", 0.5 * (h_v + r.h_in), R134A);
    const double T_in = coolprop()("T", "P", r.P_in, "H", r.h_in, R134A);
    const double Q = entu_heat_flow<EntuVariant::condenser>(x.p.A * L1, x.p.alfa1, x.s.m_s * L1, x.c_ps(), r.m_r,
                                                            c_p1, T_in, x.s.T_si, x.p.tipo_intercambiador);
    return {Q, r.m_r * (r.h_in - h_v)};
}

TEST(CondenserVapourZone, AtTheResultTheSecondarySideTakesWhatTheVapourGivesUp)
{
    struct Case {
        const char *what;
        double L1_start, P, m_r;
    };
    // The drop along the tube is twice the distance from inlet to mean pressure, so a mean 50000
    // Pa below the inlet is a drop of 1 bar.
    const Case cases[] = {
        {"the example", 0.155, P_MEAN, M_R},
        {"a start far above", 0.9, P_MEAN, M_R},
        {"no pressure drop", 0.4, P_IN, M_R},
        {"1 bar of pressure drop", 0.3, P_IN - 50000, M_R},
        {"twice the flow", 0.5, P_MEAN, 2 * M_R},
    };
    for (const char *type : TYPES)
        for (const Case &c : cases) {
            const Exchanger x(type);
            const double states[N_CONDENSER_STATES] = {c.L1_start, c.P, x.h3, x.L3, 0.9};
            const RefrigerantInlet r = {c.m_r, H_IN, P_IN};
            SearchTrace trace;
            calls.clear();
            const double L1 = solve_vapour_zone_length(c.L1_start, states, r, x.s, x.p, logging_coolprop, &trace);
            const std::string where = std::string(type) + ", " + c.what;
            // The lower bound is the lower end of the search's bracket. A result that is not
            // strictly inside the tube would make the balance below meaningless, so the test stops
            // here.
            ASSERT_GT(L1, 0.01) << where;
            ASSERT_LT(L1, 1 - x.L3) << where;
            EXPECT_LT(trace.residual, 1e-6) << where;
            // Two calls once, two in every pass (h_v at P1 and the vapour's
            // cp); the counterflow zone first takes the liquid zone's share
            // (h_l at P3, its cp, T_sat at P) and the temperatures it meets
            // (T at quality 0.5, the inlet's T).
            const bool cross = std::strcmp(type, "CRO_UNMIX_MIX_1") == 0;
            // A search of three passes makes 2 + 6 = 8 calls in cross-flow and 6 + 6 = 12 in
            // counterflow. A property call moved into or out of the loop shows up here.
            EXPECT_EQ(calls.size(), (cross ? 2u : 6u) + 2u * trace.passes) << where;
            if (!cross) continue; // its balance is the zone model's (below)
            const VapourBalance b = vapour_balance(x, L1, r, c.P);
            // The search's own tolerance, and the target and the vapour's cp
            // taken at the upper end of the last pass, somewhere between the
            // result and the start, not at the result: P1 moves with L1
            // where the pressure falls along the tube. The target's shift
            // bounds each of the two.
            const double P_drop = 2 * (P_IN - c.P);
            const double target_shift = c.m_r * std::fabs(sat("H", P_IN - c.L1_start * P_drop, 1.0) -
                                                           sat("H", P_IN - L1 * P_drop, 1.0));
            EXPECT_NEAR(b.secondary, b.refrigerant, 2e-6 * b.refrigerant + 2 * target_shift) << where;
            // Without a pressure drop both enthalpies are asked at the same pressure, so the shift
            // vanishes exactly and the balance is held to the search's own tolerance alone.
            if (c.P == P_IN) { EXPECT_EQ(target_shift, 0.0); }
        }
}

TEST(CondenserVapourZone, AStartAtTheLowerEndIsAFailedSearch)
{
    const Exchanger x("CRO_UNMIX_MIX_1");
    const double states[N_CONDENSER_STATES] = {0.01, P_MEAN, x.h3, x.L3, 0.9};
    SearchTrace trace;
    // The bracket runs from 0.01 to the start value, so a start at 0.01 leaves it no width.
    // SEARCH_FAILED is negative, like some converged results, so a caller cannot tell the two
    // apart by sign alone.
    EXPECT_EQ(solve_vapour_zone_length(0.01, states, {M_R, H_IN, P_IN}, x.s, x.p, coolprop(), &trace), SEARCH_FAILED);
    EXPECT_EQ(trace.passes, 1) << "both ends at 0.01: 0/0 on the first pass";
    EXPECT_TRUE(std::isnan(trace.residual));
}

// The search draws a line through two points and may follow it beyond both, so it can converge
// above 1 or below 0. Whoever uses the length has to test it with vapour_zone_length_fits first.
TEST(CondenserVapourZone, TheResultIsNotConfinedToTheTube)
{
    const Exchanger x("CRO_UNMIX_MIX_1");
    const double states[N_CONDENSER_STATES] = {0.155, P_MEAN, x.h3, x.L3, 0.9};
    // Ten times the flow: the vapour would need more than the whole tube.
    EXPECT_GT(solve_vapour_zone_length(0.155, states, {10 * M_R, H_IN, P_IN}, x.s, x.p, coolprop()), 1.0);
    // A two-phase inlet: nothing to desuperheat, the balance lies below 0.
    EXPECT_LT(solve_vapour_zone_length(0.155, states, {M_R, 400000, P_IN}, x.s, x.p, coolprop()), 0.0);
}

// A property function of constants, so that the solver's first pass can be
// placed exactly where its relative error rounds below 1e-6 in single
// precision although it is not below 1e-6 in double precision.
double constant_props(const char *o, const char *, double, const char *b, double, const char *)
{
    // Copied into strings because == on two char pointers compares addresses, not text. A query is
    // told apart by its output and its second input: C with T is the secondary fluid, C with H the
    // vapour. Anything else yields NaN, so an unforeseen query spoils the result visibly.
    const std::string out = o, second = b;
    if (out == "T" && second == "H") return 340.0; // vapour entering
    if (out == "C" && second == "T") return 1000.0; // secondary fluid
    if (out == "H" && second == "Q") return 420000.0; // saturated vapour
    if (out == "C" && second == "H") return 1100.0; // vapour
    return std::numeric_limits<double>::quiet_NaN();
}

TEST(CondenserVapourZone, TheErrorIsRoundedToSinglePrecisionBeforeTheTest)
{
    Exchanger x("CRO_UNMIX_MIX_1");
    std::strcpy(x.p.secondary, "constant");
    // The ends of the solver's first bracket: its fixed lower end and the start value passed in
    // below. They must agree with the solver, or the first pass worked out here is not the one it
    // makes.
    const double lo = 0.01, hi = 0.3;
    auto heat = [&](double L) {
        return entu_heat_flow<EntuVariant::condenser>(x.p.A * L, x.p.alfa1, x.s.m_s * L, 1000.0, M_R, 1100.0, 340.0,
                                                      x.s.T_si, x.p.tipo_intercambiador);
    };
    // The first pass's relative error in double precision, for inlet h.
    auto first_pass_error = [&](double h) {
        // Repeats one pass by hand: the heat wanted, the point where the line through both ends
        // meets it, and the error there relative to the heat found. The wanted heat cancels in the
        // slope, which is why the divisor holds heat(hi) - heat(lo) only.
        const double need = M_R * (h - 420000.0);
        const double x1 = hi - (heat(hi) - need) * (hi - lo) / (heat(hi) - heat(lo));
        return std::fabs((need - heat(x1)) / heat(x1));
    };
    // At h_exact the target is the heat at hi: no error. Below it the error
    // grows; bisect for an error a few hundredths of a single-precision
    // step above 1e-6 (where the float nearest to it is still below 1e-6).
    const double h_exact = 420000.0 + heat(hi) / M_R;
    // Floats near 1e-6 lie about 1.1e-13 apart, and the nearest one is about 2.5e-15 below 1e-6.
    // An error up to about 5e-14 above 1e-6 therefore rounds down to that float, and 2e-14 lies
    // well inside this range.
    const double target = 1e-6 + 2e-14;
    double a = h_exact - 2000.0, b = h_exact;
    // The bisection needs the target between its ends: at h_exact the error is zero, and 2000 J/kg
    // lower it must be above the target.
    ASSERT_GT(first_pass_error(a), target);
    // The 2000 J/kg interval shrinks to neighbouring doubles after about 45 halvings. From then on
    // the midpoint rounds to one of the ends, and a != b may stay true, so the count is what ends
    // the loop.
    for (int i = 0; i < 200 && a != b; ++i) {
        const double m = 0.5 * (a + b);
        (first_pass_error(m) > target ? a : b) = m;
    }
    const double h = b;
    const double err = first_pass_error(h);
    // These two checks make sure the case is really at hand: not below 1e-6 as a double, but below
    // it as a float. Without them the expectation of a single pass could hold for another reason.
    ASSERT_GE(err, 1e-6);
    ASSERT_LT(static_cast<double>(static_cast<float>(err)), 1e-6);

    const double states[N_CONDENSER_STATES] = {hi, P_MEAN, x.h3, x.L3, 0.9};
    SearchTrace trace;
    const double L1 = solve_vapour_zone_length(hi, states, {M_R, h, P_IN}, x.s, x.p, constant_props, &trace);
    EXPECT_EQ(trace.passes, 1) << "an error of " << err << " rounds to " << static_cast<float>(err);
    EXPECT_EQ(trace.evaluations, 3) << "the heat at both ends and at the estimate";
    EXPECT_GT(L1, lo);
    EXPECT_LT(L1, hi);
    // Just above the rounding, the search goes on.
    double h_above = h;
    while (static_cast<float>(first_pass_error(h_above)) < 1e-6f * 1.000001f) h_above -= 1e-3;
    // A lower inlet enthalpy means a larger error on the first pass, so stepping h_above down
    // finds a point where the rounded error no longer passes. The same trace is filled again, so
    // its earlier values must have been read by now.
    solve_vapour_zone_length(hi, states, {M_R, h_above, P_IN}, x.s, x.p, constant_props, &trace);
    EXPECT_GT(trace.passes, 1);
}

// The zone model at the examples' states, each mode and type.
struct ZoneCase {
    const char *type;
    double mode;
    double L1, gamma, h3, h_in;
    int clipped = 0; // two zones: 2 q_mean - q_in above 1 (+1) or below 0 (-1)
};

std::string describe(const ZoneCase &c)
{
    std::ostringstream s;
    s << c.type << ", mode " << c.mode << ", L1 " << c.L1 << ", gamma " << c.gamma << ", h3 " << c.h3 << ", h_in "
      << c.h_in;
    return s.str();
}

TEST(CondenserZoneModel, IdentitiesAndTheSecondaryBalanceInEachModeAndType)
{
    // The superheated inlet counts as quality 1, so with two zones the outlet quality is negative
    // as soon as the mean is below 0.5. A void fraction of 0.5 gives a mean of S / (1 + S), which
    // is below 0.5, hence the case marked -1. The inlet at 350000 J/kg has a lower quality, and a
    // void fraction of 0.99 pushes the outlet above 1.
    std::vector<ZoneCase> cases;
    for (const char *type : TYPES) {
        const Exchanger x(type);
        cases.push_back({type, 1, x.L1, 0.9, x.h3, H_IN});
        cases.push_back({type, 1, 0.3, 0.9, 262000, H_IN}); // h3 above h_l: no subcooling
        cases.push_back({type, 1.5, x.L1, 0.9, x.h3, H_IN}); // read as mode 1
        cases.push_back({type, 2, x.L1, 0.95, x.h3, H_IN}); // a two-phase outlet
        cases.push_back({type, 2, 0.25, 0.5, x.h3, H_IN, -1});
        cases.push_back({type, 2, 0.1, 0.99, x.h3, 350000, +1}); // two-phase inlet
    }
    for (const ZoneCase &c : cases) {
        const Exchanger x(c.type);
        const double states[N_CONDENSER_STATES] = {-7.0, P_MEAN, c.h3, x.L3, c.gamma}; // state L1 is not read
        const RefrigerantInlet r = {M_R, c.h_in, P_IN};
        double y[N_ZONE_RESULTS];
        // Fatal on failure, because y is not initialised and a refused mode leaves it so.
        ASSERT_TRUE(condenser_zone_model(c.L1, states, r, x.s, c.mode, x.p, coolprop(), y));
        const std::string where = describe(c);
        for (int i = 0; i < N_ZONE_RESULTS; ++i) EXPECT_TRUE(std::isfinite(y[i])) << where << ": element " << i;

        const double P_out = 2 * P_MEAN - P_IN;
        EXPECT_EQ(y[ZONE_P_OUT], P_out) << where;
        EXPECT_EQ(y[Y_U], 1.0 - c.L1 - x.L3) << where;
        EXPECT_EQ(y[Y_UNUSED], 0.0) << where;
        // The inlet quality at the inlet pressure, clipped to 1 for superheated vapour. Complete
        // condensation runs linearly from it to 0, so the mean quality on the next line is half of
        // it, taken at the mean pressure.
        const double q_in = quality_from_enthalpy(P_IN, c.h_in, R134A, coolprop());
        EXPECT_EQ(y[Y_GAMMA_FULL], void_fraction_from_quality(P_MEAN, 0.5 * q_in, R134A, coolprop())) << where;
        EXPECT_EQ(y[Y_Q_REF], M_R * (c.h_in - y[Y_H_OUT])) << where;

        const double h_l_out = sat("H", P_out, 0.0);
        if (condenser_mode(c.mode) == MODE_THREE_ZONE) {
            EXPECT_EQ(y[Y_H_OUT], c.h3) << where;
        } else {
            EXPECT_EQ(y[Y_Q3], 0.0) << where;
            EXPECT_EQ(y[Y_H_M3], h_l_out) << where;
            // The mean quality is the average of inlet and outlet, so q_out = 2 q_mean - q_in.
            // With q_in = 1, a mean of 0.6 leaves 0.2 at the outlet and a mean of 0.4 would leave
            // -0.2, which is clipped to 0.
            double q_out = 2 * quality_from_void_fraction(P_MEAN, c.gamma, R134A, coolprop()) - q_in;
            EXPECT_EQ(c.clipped, q_out > 1 ? +1 : q_out < 0 ? -1 : 0) << where;
            q_out = std::min(1.0, std::max(0.0, q_out));
            // A clipped outlet is a pure phase, so its enthalpy must equal that saturation value
            // exactly. The mixing formula below is compared with a tolerance, as its rounding may
            // differ.
            if (c.clipped) { EXPECT_EQ(y[Y_H_OUT], c.clipped > 0 ? sat("H", P_out, 1.0) : h_l_out) << where; }
            EXPECT_NEAR(y[Y_H_OUT], (1 - q_out) * h_l_out + q_out * sat("H", P_out, 1.0), 1e-9 * h_l_out) << where;
            if (std::strcmp(c.type, "PLATE_1_1_CU_1") == 0) { EXPECT_EQ(y[Y_T6], x.s.T_si) << where; }
        }
        // Subcooling only below the saturated liquid at the outlet.
        if (y[Y_H_OUT] >= h_l_out)
            EXPECT_EQ(y[Y_SUBCOOLING], 0.0) << where;
        else
            EXPECT_NEAR(y[Y_SUBCOOLING], sat("T", P_out, 0.0) - y[Y_T_OUT], 1e-12) << where;
        if (condenser_mode(c.mode) == MODE_THREE_ZONE) {
            // 260000 merely separates the test's own values of h3: the examples' 249100 and 249500
            // lie below it, the 262000 of the case without subcooling above it.
            EXPECT_EQ(y[Y_SUBCOOLING] > 0.0, c.h3 < 260000) << where << ": both sides of the saturated liquid";
        }

        // The secondary fluid takes what the zones pass, in every layout:
        // cross-flow as the length-weighted mean of the shares (in the
        // two-zone mode the share beside L3 leaves at T_si), counterflow
        // as the whole flow behind the last zone.
        const double C_s = x.s.m_s * x.c_ps();
        const double Q = y[Y_Q1] + y[Y_Q2] + y[Y_Q3];
        EXPECT_GT(Q, 0.0) << where;
        // The tolerance is scaled by the whole C_s * T_si and not by Q, because the left side
        // subtracts two temperatures near 300 K and loses digits in proportion to their size.
        EXPECT_NEAR(C_s * (y[Y_T_SO] - x.s.T_si), Q, 1e-12 * C_s * x.s.T_si) << where;
        if (std::strcmp(c.type, "CRO_UNMIX_MIX_1") == 0) {
            EXPECT_GT(y[Y_T_SO], x.s.T_si) << where;
            if (condenser_mode(c.mode) == MODE_TWO_ZONE) { EXPECT_EQ(y[Y_T8], y[Y_T_SO]) << where; }
        } else {
            EXPECT_EQ(y[Y_T8], y[Y_T_SO]) << where;
        }
        // The vapour zone's refrigerant side at the length used.
        EXPECT_NEAR(y[Y_Q1R], M_R * (c.h_in - sat("H", P_IN - c.L1 * (P_IN - P_out), 1.0)), 1e-9) << where;
    }
}

TEST(CondenserZoneModel, AtTheSolversLengthTheVapourZoneBalances)
{
    // Three zones, both types: the zone model at the solver's length gives
    // the same vapour-zone heat on both sides (elements 12 and 15), the
    // solver balancing the arrangement the zone model uses (the counterflow
    // zone: the whole secondary flow, warmed by the liquid and two-phase
    // zones). To the search's tolerance, plus the shift of its target
    // between its last upper end and its answer; started at its answer the
    // shift is gone.
    for (const char *type : TYPES) {
        const Exchanger x(type);
        const RefrigerantInlet r = {M_R, H_IN, P_IN};
        double start = x.L1;
        // The second round starts from the first round's answer. Start and result then nearly
        // coincide, so the end pressure of the zone hardly moves and the tighter bound without the
        // shift can be asked for.
        for (int again = 0; again < 2; ++again) {
            const double states[N_CONDENSER_STATES] = {start, P_MEAN, x.h3, x.L3, 0.9};
            const double L1 = solve_vapour_zone_length(start, states, r, x.s, x.p, coolprop());
            double y[N_ZONE_RESULTS];
            ASSERT_TRUE(condenser_zone_model(L1, states, r, x.s, MODE_THREE_ZONE, x.p, coolprop(), y));
            const double P_drop = 2 * (P_IN - P_MEAN);
            const double shift = M_R * std::fabs(sat("H", P_IN - start * P_drop, 1.0) - sat("H", P_IN - L1 * P_drop, 1.0));
            EXPECT_NEAR(y[Y_Q1], y[Y_Q1R], 2e-6 * y[Y_Q1R] + 2 * shift) << type << ", start " << start;
            if (again) {
                EXPECT_NEAR(y[Y_Q1], y[Y_Q1R], 4e-6 * y[Y_Q1R]) << type << ", started at the answer";
            }
            start = L1;
        }
    }
}

TEST(CondenserZoneModel, AModeOtherThanOneOrTwoWritesNothing)
{
    const Exchanger x("CRO_UNMIX_MIX_1");
    const double states[N_CONDENSER_STATES] = {x.L1, P_MEAN, x.h3, x.L3, 0.9};
    // The values lie on both sides of the accepted range: 0.99 is refused, although 1.5 counts as
    // mode 1 in the test above. NaN has to be refused as well.
    for (double mode : {0.0, 0.99, 3.0, -1.0, std::nan("")}) {
        double y[N_ZONE_RESULTS];
        // A value the model would not produce by chance, so that an element left alone can be told
        // from one set to zero.
        for (double &v : y) v = 12345.0;
        calls.clear();
        EXPECT_FALSE(condenser_zone_model(x.L1, states, {M_R, H_IN, P_IN}, x.s, mode, x.p, logging_coolprop, y))
            << mode;
        for (double v : y) EXPECT_EQ(v, 12345.0) << mode;
        // The refusal comes before the first property call, so an unknown mode costs nothing and
        // cannot fail inside the library.
        EXPECT_TRUE(calls.empty()) << mode;
    }
}

// Both ends count as fitting: L1 = 0, and L1 + L3 = 1, which leaves no two-phase zone. NaN and the
// failure value do not fit, so one test covers a failed search and a result outside the tube.
TEST(CondenserZoneModel, ALengthThatDoesNotFitWithholdsWhatDependsOnIt)
{
    EXPECT_TRUE(vapour_zone_length_fits(0.0, 0.1));
    EXPECT_TRUE(vapour_zone_length_fits(0.9, 0.1));
    EXPECT_FALSE(vapour_zone_length_fits(0.9000001, 0.1));
    EXPECT_FALSE(vapour_zone_length_fits(-1e-9, 0.1));
    EXPECT_FALSE(vapour_zone_length_fits(SEARCH_FAILED, 0.1));
    EXPECT_FALSE(vapour_zone_length_fits(std::nan(""), 0.1));
    for (const char *type : TYPES) {
        const Exchanger x(type);
        const double states[N_CONDENSER_STATES] = {x.L1, P_MEAN, x.h3, x.L3, 0.9};
        double y[N_ZONE_RESULTS];
        ASSERT_TRUE(condenser_zone_model(SEARCH_FAILED, states, {M_R, H_IN, P_IN}, x.s, 1, x.p, coolprop(), y));
        // With SEARCH_FAILED = -1 the remainder is 1 + 1 - L3, for the coil 1.93 tube lengths. The
        // model itself still returns plain numbers, so the results have to be withheld in a
        // separate step.
        EXPECT_GT(y[Y_U], 1.0) << type << ": the two-phase zone longer than the tube";
        withhold_vapour_zone_results(y, type);
        const bool cross = std::strcmp(type, "CRO_UNMIX_MIX_1") == 0;
        for (int i = 0; i < N_ZONE_RESULTS; ++i) {
            // The set depends on the layout. In counterflow T8 equals the outlet temperature T_SO
            // and must go with it; in cross-flow T6 goes and T8 stays. The comparison works both
            // ways, so a result withheld without need fails too.
            const bool from_L1 = i == Y_T_SO || i == Y_T7 || i == Y_H_M1 || i == Y_U || i == Y_Q1 || i == Y_Q2 ||
                                 i == Y_Q1R || i == Y_Q2R || i == (cross ? Y_T6 : Y_T8);
            EXPECT_EQ(std::isnan(y[i]), from_L1) << type << ": element " << i;
        }
    }
}

// --- The plug-in -------------------------------------------------------------

// A Condenser block of a model file: the examples' coil (air, cross-flow) or
// plate pack (water, counterflow), with fields left out or replaced.
struct BlockSpec {
    const char *type = "CRO_UNMIX_MIX_1";
    std::string name = "condenser";
    std::string leave_out;            // a field of any structure
    std::string refrigerant = "R134a";
    std::string secondary;            // "" for the example's
    // A negative L1 stands for the example's value, but for L3 only exactly -1 does. Other
    // negative values of L3 reach the model as they are, which the test of a liquid zone without
    // length needs.
    double L1 = -1, L3 = -1, mode = 1; // -1: the example's
    double gamma = 0.911;
    double h_in = H_IN;
    std::string geometry_extra;        // e.g. ", \"N_tubos\": 0" to replace a field
    std::string last_parameters;       // replaces the dialog parameters after the secondary fluid
};

// Returns one JSON member with a trailing comma and blank, or nothing if it is the one to leave
// out. The fields can thus simply be joined, and structure removes the last separator.
std::string field(const std::string &leave_out, const std::string &name, const std::string &value)
{
    return name == leave_out ? std::string() : "\"" + name + "\": " + value + ", ";
}
// Cuts off the two characters of the last separator. If no field is left, the text is too short to
// cut and the result is an empty structure.
std::string structure(std::string fields)
{
    if (fields.size() >= 2) fields.resize(fields.size() - 2);
    return "{" + fields + "}";
}

// Writes the five dialog parameters in the order the block reads them: geometry, refrigerant,
// secondary fluid, initial conditions, settings. Names go into the text unescaped, so they must
// not contain quotes or backslashes.
std::string condenser_block(const BlockSpec &b)
{
    const Exchanger x(b.type);
    std::ostringstream num;
    // Seventeen significant digits bring a double back unchanged from its text. The exact
    // comparisons of states and outputs with values computed in the test depend on it.
    num.precision(17);
    auto n = [&](double v) {
        num.str("");
        num << v;
        return num.str();
    };
    std::string geometry;
    const std::pair<const char *, double> g[] = {{"N_pasos", x.p.N_pasos}, {"N_tubos", x.p.N_tubos},
                                                 {"L_tubos", x.p.L_tubos}, {"D_tubos", x.p.D_tubos},
                                                 {"kperd", 0},           {"alfa1", x.p.alfa1},
                                                 {"alfa2", x.p.alfa2},   {"alfa3", x.p.alfa3}};
    // A field named in geometry_extra is skipped here, so the replacement does not make a
    // duplicate key. The search includes the quotes, so that part of a longer name does not count
    // as a match.
    for (const auto &[f, v] : g)
        if (b.geometry_extra.find("\"" + std::string(f) + "\"") == std::string::npos)
            geometry += field(b.leave_out, f, n(v));
    if (b.geometry_extra.find("\"tipo_intercambiador\"") == std::string::npos) // a key given twice is refused
        geometry += field(b.leave_out, "tipo_intercambiador", "\"" + std::string(b.type) + "\"");
    if (!b.geometry_extra.empty()) geometry += b.geometry_extra + ", ";
    std::string initial = field(b.leave_out, "Condenser_L1_inicial", n(b.L1 < 0 ? x.L1 : b.L1)) +
                          field(b.leave_out, "Condenser_P_inicial", n(P_MEAN)) +
                          field(b.leave_out, "Condenser_h3_inicial", n(x.h3)) +
                          field(b.leave_out, "Condenser_L3_inicial", n(b.L3 == -1 ? x.L3 : b.L3)) +
                          field(b.leave_out, "Condenser_gamma_inicial", n(b.gamma)) +
                          field(b.leave_out, "Condenser_mode", n(b.mode));
    std::string settings = field(b.leave_out, "Lmin", "0.02") + field(b.leave_out, "Lmin_gamma", "0.02") +
                           field(b.leave_out, "Kh", "0.1") + field(b.leave_out, "Kgamma", "0");
    const std::string secondary = b.secondary.empty() ? x.p.secondary : b.secondary;
    const std::string rest = b.last_parameters.empty() ? structure(initial) + ", " + structure(settings)
                                                        : b.last_parameters;
    // The same flow is given for refrigerant entering and leaving, so the inputs themselves
    // neither fill nor empty the condenser.
    return "\"" + b.name + R"(": {"sfunction": "Condenser", "parameters": [)" + structure(geometry) + ", \"" +
           b.refrigerant + "\", \"" + secondary + "\", " + rest + R"(], "inputs": [[)" + n(M_R) + ", " + n(M_R) +
           ", " + n(b.h_in) + ", " + n(P_IN) + "], [" + n(x.s.T_si) + ", " + n(x.s.m_s) + ", " + n(x.s.P_s) + "]]}";
}

std::string model_text(const std::string &blocks)
{
    // Stop time and output interval are both 1 s, so a run that completes records two rows: the
    // start, which the tests read, and the end.
    return R"({"solver": {"stop_time": 1, "output_interval": 1}, "blocks": {)" + blocks + "}}";
}

kvtest::Result run_model(const std::string &name, const std::string &blocks)
{
    const auto dir = kvtest::scratch_dir(name);
    kvtest::write_file(dir / "model.json", model_text(blocks));
    return kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "'");
}

std::string col(const std::string &block, int port, int element)
{
    return block + "." + std::to_string(port) + "[" + std::to_string(element) + "]";
}

// The block as the host has it after initialisation, driven in-process.
struct InitialisedBlock {
    // The diagram is built from the model, the plug-ins and the clock. Declared after them, it is
    // destroyed before them, which this order of members guarantees.
    kv::Model model;
    kv::PluginLoader plugins{{KELVARN_BUILD_DIR "/plugins"}};
    kv::SimClock clock;
    std::unique_ptr<kv::Diagram> diagram;
    kv::Block *block;
    explicit InitialisedBlock(const BlockSpec &b)
        : model(kv::parse_model(model_text(condenser_block(b)), "condenser_model.json"))
    {
        diagram = std::make_unique<kv::Diagram>(model, plugins, clock);
        block = diagram->find(b.name);
        // start has to come before initialize_conditions, as in the host. No output call is made
        // here: a test that needs outputs runs the blocks in the diagram's order, so that the
        // condenser's inputs are filled first.
        block->start();
        block->initialize_conditions();
    }
    ~InitialisedBlock() { block->terminate(); }
};

TEST(CondenserBlock, AfterInitialisationTheModeIsShownAndTheOtherPortsAreZero)
{
    for (double mode : {1.0, 2.0, 3.0}) {
        BlockSpec condenser;
        condenser.mode = mode;
        InitialisedBlock ib(condenser);
        const kv::Block &b = *ib.block;
        // Fatal, because the lines below index the four ports: 0 the main output, 1 the states, 2
        // their rates, 3 the mode.
        ASSERT_EQ(b.outputs_.size(), 4u);
        EXPECT_EQ(b.outputs_[0].size(), 21u);
        EXPECT_EQ(b.outputs_[1].size(), 5u);
        EXPECT_EQ(b.outputs_[2].size(), 5u);
        EXPECT_EQ(b.outputs_[3], std::vector<double>{mode});
        for (int port = 0; port < 3; ++port)
            for (double v : b.outputs_[port]) EXPECT_EQ(v, 0.0) << "mode " << mode << ", port " << port;
        const Exchanger x("CRO_UNMIX_MIX_1");
        EXPECT_EQ(b.x, (std::vector<double>{x.L1, P_MEAN, x.h3, x.L3, 0.911}));
        EXPECT_EQ(b.xd, std::vector<double>{mode});
        ASSERT_EQ(b.inputs.size(), 2u);
        EXPECT_EQ(b.inputs[0].width, 4u);
        EXPECT_EQ(b.inputs[1].width, 3u);
        EXPECT_TRUE(b.inputs[0].direct_feedthrough && b.inputs[1].direct_feedthrough);
        if (mode == 3.0) {
            // No model: an output call writes nothing.
            for (kv::Block *blk : ib.diagram->order()) blk->outputs();
            for (int port = 0; port < 2; ++port)
                for (double v : b.outputs_[port]) EXPECT_EQ(v, 0.0) << "port " << port;
        }
    }
}

TEST(CondenserBlock, ASecondInitialisationStartsAgainWithTheSameRecord)
{
    InitialisedBlock ib{BlockSpec()};
    for (kv::Block *blk : ib.diagram->order()) blk->outputs();
    const std::vector<double> first = ib.block->outputs_[0];
    // Moves the length of the liquid zone and the mode away from their start values, so the second
    // initialisation has something to put back.
    ib.block->x[X_L3] = 0.3;
    ib.block->xd[0] = 2.0;
    ib.block->initialize_conditions();
    EXPECT_EQ(ib.block->x[X_L3], Exchanger("CRO_UNMIX_MIX_1").L3);
    EXPECT_EQ(ib.block->xd[0], 1.0);
    for (double v : ib.block->outputs_[0]) EXPECT_EQ(v, 0.0);
    for (kv::Block *blk : ib.diagram->order()) blk->outputs();
    // An exact match shows that nothing of the first output call survives the initialisation, not
    // even a starting point for the search.
    EXPECT_EQ(ib.block->outputs_[0], first);
}

TEST(CondenserBlock, ALiquidZoneOfNoLengthStartsAtLmin)
{
    // Both values would leave the liquid zone without a usable length. They get through to the
    // model because condenser_block replaces only an L3 of exactly -1.
    for (double L3 : {0.0, -0.05}) {
        BlockSpec condenser;
        condenser.L3 = L3;
        InitialisedBlock ib(condenser);
        EXPECT_EQ(ib.block->x[X_L3], 0.02) << L3;
        for (kv::Block *blk : ib.diagram->order()) blk->outputs();
        for (int i = 0; i < N_CONDENSER_OUTPUTS; ++i)
            EXPECT_TRUE(std::isfinite(ib.block->outputs_[0][i])) << "L3 " << L3 << ": element " << i;
        EXPECT_EQ(ib.block->outputs_[1][X_L3], 0.02);
    }
}

TEST(CondenserBlock, MainOutputIdentitiesInEachModeAndType)
{
    for (const char *type : TYPES)
        for (double mode : {1.0, 2.0}) {
            BlockSpec condenser;
            condenser.type = type;
            condenser.mode = mode;
            const std::string where = std::string(type) + ", mode " + std::to_string(mode);
            const auto r = run_model("condenser_identities", condenser_block(condenser));
            ASSERT_EQ(r.exit_code, 0) << where << ": " << r.err;
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
            const kvtest::Csv csv = kvtest::parse_csv(r.out);
            ASSERT_EQ(csv.rows.size(), 2u) << where;
            const Exchanger x(type);
            // Reads row 0, where the states are still the initial ones. The expected values can
            // therefore be computed from the example's numbers without integrating.
            auto y = [&](int i) { return csv.at(0, col("condenser", 0, i)); };
            auto state = [&](int i) { return csv.at(0, col("condenser", 1, i)); };
            const std::vector<double> x0 = {x.L1, P_MEAN, x.h3, x.L3, 0.911};
            for (int i = 0; i < N_CONDENSER_STATES; ++i) EXPECT_EQ(state(i), x0[i]) << where << ": port 1";
            EXPECT_EQ(csv.at(0, col("condenser", 3, 0)), mode);
            // Port 2: the rates at the recorded (accepted) states.
            for (int i = 0; i < N_CONDENSER_STATES; ++i) EXPECT_TRUE(std::isfinite(csv.at(0, col("condenser", 2, i))));
            EXPECT_EQ(y(Y_P_OUT), 2 * P_MEAN - P_IN) << where;
            EXPECT_EQ(y(Y_U), 1.0 - y(Y_L1_USED) - x.L3) << where;
            EXPECT_EQ(y(Y_UNUSED), 0.0) << where;
            const RefrigerantInlet in = {M_R, H_IN, P_IN};
            const double states[N_CONDENSER_STATES] = {x.L1, P_MEAN, x.h3, x.L3, 0.911};
            if (mode == 1.0) {
                EXPECT_EQ(y(Y_H_OUT), x.h3) << where;
                EXPECT_EQ(y(Y_GAMMA_USED), y(Y_GAMMA_FULL)) << where;
                // Reproduced to the last bit because the solver gets the same start, inputs and
                // parameters as the block. In the two-zone mode the state's own L1 is used
                // instead.
                EXPECT_EQ(y(Y_L1_USED), solve_vapour_zone_length(x.L1, states, in, x.s, x.p, coolprop())) << where;
                EXPECT_NE(y(Y_L1_USED), x.L1) << where;
            } else {
                EXPECT_EQ(y(Y_Q3), 0.0) << where;
                EXPECT_EQ(y(Y_L1_USED), x.L1) << where;
                EXPECT_EQ(y(Y_GAMMA_USED), 0.911) << where;
                if (std::strcmp(type, "PLATE_1_1_CU_1") == 0) { EXPECT_EQ(y(Y_T6), x.s.T_si) << where; }
            }
            // The main output is the zone model's, element for element.
            double z[N_ZONE_RESULTS];
            ASSERT_TRUE(condenser_zone_model(y(Y_L1_USED), states, in, x.s, mode, x.p, coolprop(), z));
            // The first 18 elements are copied from the zone model. Those after them are the
            // block's own, such as element 18, the length used, and are checked above.
            for (int i = 0; i < 18; ++i) EXPECT_EQ(y(i), z[i]) << where << ": element " << i;
        }
}

// Guards against parameters shared between blocks of one plug-in: the block initialised last would
// then decide the geometry of both. Each one must give exactly what it gives when run alone.
TEST(CondenserBlock, TwoCondensersOfDifferentGeometryEachGiveTheirOwnResults)
{
    BlockSpec air, water;
    air.name = "air";
    water.name = "water";
    water.type = "PLATE_1_1_CU_1";
    const auto both = run_model("condenser_two", condenser_block(air) + ", " + condenser_block(water));
    ASSERT_EQ(both.exit_code, 0) << both.err;
    const kvtest::Csv b = kvtest::parse_csv(both.out);
    for (const BlockSpec &condenser : {air, water}) {
        const auto alone = run_model("condenser_alone", condenser_block(condenser));
        ASSERT_EQ(alone.exit_code, 0) << alone.err;
        const kvtest::Csv a = kvtest::parse_csv(alone.out);
        for (int i = 0; i < N_CONDENSER_OUTPUTS; ++i)
            EXPECT_EQ(b.at(0, col(condenser.name, 0, i)), a.at(0, col(condenser.name, 0, i))) << condenser.name << ": element " << i;
    }
    // The two exchangers must differ in their results, otherwise the equalities above would also
    // hold with a mixed-up record.
    EXPECT_NE(b.at(0, col("air", 0, Y_Q2)), b.at(0, col("water", 0, Y_Q2)));
}

TEST(CondenserBlock, AVapourZoneThatDoesNotFitIsShownAsNaNWithOneWarning)
{
    struct Case {
        const char *what;
        double h_in, L1;
        const char *says;
    };
    // The first case converges to a length below 0, the second cannot search at all because its
    // bracket has no width. The messages must tell the two apart.
    const Case cases[] = {
        {"two-phase inlet", 400000, 0.155, "found the length fraction -0.13"},
        {"start at the lower end", H_IN, 0.01, "gave up (output 0 element 18 = -1)"},
    };
    for (const Case &c : cases) {
        BlockSpec condenser;
        condenser.h_in = c.h_in;
        condenser.L1 = c.L1;
        const auto r = run_model("condenser_no_fit", condenser_block(condenser));
        // The derivatives of the first major step are computed from these
        // outputs: not finite, they stop the run, which keeps the first row.
        ASSERT_EQ(r.exit_code, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("gave a non-finite derivative at t = 0 s"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("block 'condenser' (Condenser): at t = 0 s"), std::string::npos) << r.err;
        const std::size_t first = r.err.find("warning"), second = r.err.find("warning", first + 1);
        EXPECT_EQ(second, std::string::npos) << "one warning per run: " << r.err;
        const kvtest::Csv csv = kvtest::parse_csv(r.out);
        // The elements that withhold_vapour_zone_results blanks for the cross-flow coil. The list
        // after it names results that do not depend on the vapour zone's length and have to stay
        // readable in the row.
        for (int i : {Y_T_SO, Y_T6, Y_T7, Y_H_M1, Y_U, Y_Q1, Y_Q2, Y_Q1R, Y_Q2R})
            EXPECT_TRUE(std::isnan(csv.at(0, col("condenser", 0, i)))) << c.what << ": element " << i;
        for (int i : {Y_H_OUT, Y_T_OUT, Y_Q_REF, Y_GAMMA_FULL, Y_T8, Y_Q3, Y_P_OUT})
            EXPECT_TRUE(std::isfinite(csv.at(0, col("condenser", 0, i)))) << c.what << ": element " << i;
        // The length itself is not blanked: the value found, or -1 for a failed search, stays in
        // the row and shows the cause of the NaNs around it.
        EXPECT_LT(csv.at(0, col("condenser", 0, Y_L1_USED)), 0.0) << c.what;
    }
}

TEST(CondenserBlock, BadParametersStopTheRunWithAMessage)
{
    struct Bad {
        std::string what;
        BlockSpec condenser;
        std::string message;
    };
    std::vector<Bad> cases;
    // Takes the specification by value, so s can be changed or reset for the next case without
    // touching those already stored.
    auto add = [&](const std::string &what, BlockSpec condenser, const std::string &message) {
        cases.push_back({what, condenser, message});
    };
    BlockSpec s;
    s.type = "PLATE_2_2";
    add("unknown exchanger type", s,
        "dialog parameter 0, field \"tipo_intercambiador\": unknown exchanger type \"PLATE_2_2\"; the known types are "
        "\"PLATE_1_1_CU_1\" (counterflow), \"CRO_UNMIX_MIX_1\" (cross-flow)");
    s.type = "";
    add("empty exchanger type", s, "unknown exchanger type \"\"");
    s = BlockSpec();
    s.refrigerant = "R134q";
    add("unknown refrigerant", s, "dialog parameter 1: the property library does not know the fluid \"R134q\"");
    s = BlockSpec();
    // The name has 5 + 120 characters. Cut to 99, it keeps R134a and 94 of the x, which is what
    // the message has to quote.
    s.refrigerant = "R134a" + std::string(120, 'x');
    add("refrigerant name of 125 characters, cut to 99", s,
        "does not know the fluid \"R134a" + std::string(94, 'x') + "\"");
    s = BlockSpec();
    s.type = "CRO_UNMIX_MIX_1_and_then_more";
    add("exchanger type that only starts with a known name", s, "unknown exchanger type \"CRO_UNMIX_MIX_1_and_then_more\"");
    s = BlockSpec();
    s.secondary = "Brine";
    add("unknown secondary fluid", s, "dialog parameter 2: the property library does not know the fluid \"Brine\"");
    s = BlockSpec();
    s.geometry_extra = "\"N_tubos\": 0";
    add("no tubes", s, "dialog parameter 0: the tubes give a heat-transfer area of 0 m2");
    // Two negative counts multiply to +16, which gives the same positive area as the real coil. A
    // check of the area alone would accept them, so the four values have to be checked one by one.
    s.geometry_extra = "\"N_pasos\": -4, \"N_tubos\": -4";
    add("two negative counts, a positive area", s, "(N_pasos = -4, N_tubos = -4, L_tubos = 0.7 m, D_tubos = 0.008 m); all four must be positive");
    s = BlockSpec();
    s.geometry_extra = "\"D_tubos\": \"wide\"";
    add("field of the wrong kind", s, "dialog parameter 0, field \"D_tubos\", must be a number, not a char value");
    s = BlockSpec();
    s.geometry_extra = "\"tipo_intercambiador\": 1";
    add("type that is a number", s, "field \"tipo_intercambiador\", must be a string");
    s = BlockSpec();
    s.last_parameters = "7, {\"Lmin\": 0.02, \"Lmin_gamma\": 0.02, \"Kh\": 0.1, \"Kgamma\": 0}";
    add("initial conditions that are a number", s, "dialog parameter 3 must be a structure with the field");
    s = BlockSpec();
    // Three parameters come before this text, so one structure makes four in total, and the three
    // items of the next case make six.
    s.last_parameters = "{\"Condenser_mode\": 1}";
    add("four parameters", s, "takes 5 dialog parameters, the model gives 4");
    s.last_parameters = "{}, {}, 3";
    add("six parameters", s, "takes 5 dialog parameters, the model gives 6");
    // The number is the index of the dialog parameter that holds the field. Fields whose example
    // value is 0, such as kperd and Kgamma, are required as well.
    const std::pair<const char *, int> fields[] = {
        {"N_pasos", 0}, {"N_tubos", 0}, {"L_tubos", 0}, {"D_tubos", 0}, {"kperd", 0}, {"alfa1", 0}, {"alfa2", 0},
        {"alfa3", 0}, {"tipo_intercambiador", 0}, {"Condenser_L1_inicial", 3}, {"Condenser_P_inicial", 3},
        {"Condenser_h3_inicial", 3}, {"Condenser_L3_inicial", 3}, {"Condenser_gamma_inicial", 3},
        {"Condenser_mode", 3}, {"Lmin", 4}, {"Lmin_gamma", 4}, {"Kh", 4}, {"Kgamma", 4}};
    for (const auto &[f, param] : fields) {
        s = BlockSpec();
        s.leave_out = f;
        add(std::string("no field ") + f, s, "dialog parameter " + std::to_string(param) + " has no field \"" + f + "\"");
    }
    for (const Bad &c : cases) {
        const auto r = run_model("condenser_bad", condenser_block(c.condenser));
        // Exit code 2 marks a model refused before the run, in contrast to the 1 of a run that
        // stops on a rate that is not finite.
        EXPECT_EQ(r.exit_code, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        // A wrong number of parameters is reported without naming mdlInitializeConditions, so
        // those two cases are exempt from this check.
        if (c.message.find("takes 5") == std::string::npos) {
            EXPECT_NE(r.err.find("block 'condenser' (Condenser) in mdlInitializeConditions"), std::string::npos)
                << c.what << ": " << r.err;
        }
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": one line: " << r.err;
    }
}

TEST(CondenserBlock, TheExamplesRun)
{
    struct Example {
        const char *file;
        double P_in; // Pa, the example's inlet pressure
    };
    for (const Example &e : {Example{"condenser.json", 1016600}, Example{"condenser_water.json", 1026200}}) {
        const char *file = e.file;
        const auto r = kvtest::run_kelvarn(std::string("run '" KELVARN_SOURCE_DIR "/examples/") + file + "' --quiet");
        ASSERT_EQ(r.exit_code, 0) << file << ": " << r.err;
        // With --quiet a clean run writes nothing to the error stream, so a single warning from
        // the block would fail here.
        EXPECT_TRUE(r.err.empty()) << r.err;
        const kvtest::Csv csv = kvtest::parse_csv(r.out);
        ASSERT_GE(csv.rows.size(), 11u) << file;
        auto y = [&](int i) { return csv.at(0, col("condenser", 0, i)); };
        for (int i = 0; i < N_CONDENSER_OUTPUTS; ++i) EXPECT_TRUE(std::isfinite(y(i))) << file << ": " << i;
        // Initial states consistent with the inputs: the vapour-zone length
        // where the solver puts it, and the zones' heat within 1 % of what
        // the refrigerant gives up.
        EXPECT_NEAR(y(Y_L1_USED), csv.at(0, col("condenser", 1, X_L1)), 0.001) << file;
        const double Q = y(Y_Q1) + y(Y_Q2) + y(Y_Q3);
        EXPECT_NEAR(Q, y(Y_Q_REF), 0.01 * y(Y_Q_REF)) << file;
        // Compares the two sides of the two-phase zone by itself. The sum above could hide an
        // error that one zone makes and another cancels.
        EXPECT_NEAR(y(Y_Q2), y(Y_Q2R), 0.01 * y(Y_Q2R)) << file;
        EXPECT_GT(y(Y_SUBCOOLING), 3.0) << file;
        EXPECT_LT(y(Y_SUBCOOLING), 6.0) << file;
        EXPECT_EQ(csv.at(0, col("condenser", 0, Y_P_OUT)), 2 * csv.at(0, col("condenser", 1, X_P)) - e.P_in) << file;
    }
}

} // namespace
