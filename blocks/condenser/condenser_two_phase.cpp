// Two-phase property functions of the condenser: quality from enthalpy,
// void fraction from quality and back (Thom's coefficients in Butterworth's
// form), and the exact partials of the two-phase zone's mean density and
// mean enthalpy with respect to the saturation properties and the void
// fraction.
//
//   S     = (rho_v / rho_l)^0.89 (mu_l / mu_v)^0.18
//   gamma = 1 / (1 + ((1 - x) / x) S)
//   x     = 1 / (1 + (1 - gamma) / (gamma S))  =  gamma S / Z,  Z = gamma S + 1 - gamma
//   rho   = 1 / ((1 - X) / rho_l + X / rho_v)
//   h     = (1 - X) h_l + X h_v
//
// At x = 0 (gamma = 0) the quotient (1 - x) / x is infinite and IEEE
// arithmetic gives gamma = 0 (x = 0).
#include <cmath>
#include <limits>

#include "condenser_model.h"

namespace {

// Exponents of the property ratio term.
constexpr double DENSITY_EXPONENT = 0.89;
constexpr double VISCOSITY_EXPONENT = 0.18;

double property_ratio_term(double rho_l, double rho_v, double mu_l, double mu_v)
{
    return std::pow(rho_v / rho_l, DENSITY_EXPONENT) * std::pow(mu_l / mu_v, VISCOSITY_EXPONENT);
}

// S from the four saturation properties at p, in the order rho_l, rho_v,
// mu_l, mu_v.
double saturation_ratio_term(double p, const char *fluid, PropertyFunction props)
{
    const double rho_l = props("D", "P", p, "Q", 0.0, fluid);
    const double rho_v = props("D", "P", p, "Q", 1.0, fluid);
    const double mu_l = props("V", "P", p, "Q", 0.0, fluid);
    const double mu_v = props("V", "P", p, "Q", 1.0, fluid);
    return property_ratio_term(rho_l, rho_v, mu_l, mu_v);
}

// What the partials share: S, X and the derivatives of X and of S.
struct TwoPhaseTerms {
    double S, X;
    double dX_dS, dX_dgamma;
    double dS_drho_l, dS_drho_v, dS_dmu_l, dS_dmu_v;
};

TwoPhaseTerms two_phase_terms(double gamma, double rho_l, double rho_v, double mu_l, double mu_v)
{
    TwoPhaseTerms t;
    t.S = property_ratio_term(rho_l, rho_v, mu_l, mu_v);
    const double Z = gamma * t.S + 1.0 - gamma;
    t.X = gamma * t.S / Z;
    t.dX_dS = gamma * (1.0 - gamma) / (Z * Z);
    t.dX_dgamma = t.S / (Z * Z);
    t.dS_drho_l = -DENSITY_EXPONENT * t.S / rho_l;
    t.dS_drho_v = DENSITY_EXPONENT * t.S / rho_v;
    t.dS_dmu_l = VISCOSITY_EXPONENT * t.S / mu_l;
    t.dS_dmu_v = -VISCOSITY_EXPONENT * t.S / mu_v;
    return t;
}

} // namespace

double quality_from_enthalpy(double p, double h, const char *fluid, PropertyFunction props)
{
    const double h_l = props("H", "P", p, "Q", 0.0, fluid);
    const double h_v = props("H", "P", p, "Q", 1.0, fluid);
    if (h >= h_v) return 1.0;
    if (h <= h_l) return 0.0;
    if (h_l < h && h < h_v) return props("Q", "P", p, "H", h, fluid);
    return std::numeric_limits<double>::quiet_NaN(); // h, h_l or h_v not a number
}

double thom_property_ratio(double rho_l, double rho_v, double mu_l, double mu_v)
{
    return property_ratio_term(rho_l, rho_v, mu_l, mu_v);
}

double void_fraction_of_quality(double x, double S) { return 1.0 / (1.0 + ((1.0 - x) / x) * S); }

double quality_of_void_fraction(double gamma, double S) { return 1.0 / (1.0 + (1.0 - gamma) / (gamma * S)); }

double void_fraction_from_quality(double p, double x, const char *fluid, PropertyFunction props)
{
    return void_fraction_of_quality(x, saturation_ratio_term(p, fluid, props));
}

double quality_from_void_fraction(double p, double gamma, const char *fluid, PropertyFunction props)
{
    return quality_of_void_fraction(gamma, saturation_ratio_term(p, fluid, props));
}

void mean_density_partials(DensityPartials &out, double gamma, double rho_l, double rho_v, double mu_l, double mu_v)
{
    const TwoPhaseTerms t = two_phase_terms(gamma, rho_l, rho_v, mu_l, mu_v);
    const double rho = 1.0 / ((1.0 - t.X) / rho_l + t.X / rho_v);
    const double rho2 = rho * rho;
    const double k = 1.0 / rho_v - 1.0 / rho_l; // d(1/rho)/dX
    out.d_rho_l = -rho2 * (-(1.0 - t.X) / (rho_l * rho_l) + k * t.dX_dS * t.dS_drho_l);
    out.d_rho_v = -rho2 * (-t.X / (rho_v * rho_v) + k * t.dX_dS * t.dS_drho_v);
    out.d_mu_l = -rho2 * k * t.dX_dS * t.dS_dmu_l;
    out.d_mu_v = -rho2 * k * t.dX_dS * t.dS_dmu_v;
    out.d_gamma = -rho2 * k * t.dX_dgamma;
}

void mean_enthalpy_partials(EnthalpyPartials &out, double gamma, double rho_l, double rho_v, double mu_l,
                            double mu_v, double h_l, double h_v)
{
    const TwoPhaseTerms t = two_phase_terms(gamma, rho_l, rho_v, mu_l, mu_v);
    const double dh_dX = h_v - h_l;
    out.d_rho_l = dh_dX * t.dX_dS * t.dS_drho_l;
    out.d_rho_v = dh_dX * t.dX_dS * t.dS_drho_v;
    out.d_mu_l = dh_dX * t.dX_dS * t.dS_dmu_l;
    out.d_mu_v = dh_dX * t.dX_dS * t.dS_dmu_v;
    out.d_h_l = 1.0 - t.X;
    out.d_h_v = t.X;
    out.d_gamma = dh_dX * t.dX_dgamma;
}
