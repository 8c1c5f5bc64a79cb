// Condenser dynamics: zone properties, state derivatives, mode switching.
//
// Zone properties. Along the tube the pressure falls linearly from P_in to
// P_out = 2 P - P_in (dP = P_in - P_out):
//   P1 = P_in - L1 dP,  P3 = P_out + L3 dP,
//   P_m1 = (P1 + P_in) / 2,  P_m3 = (P3 + P_out) / 2.
// Saturated liquid is taken at P3, saturated vapour at P1. The two-phase
// zone has the mean quality X of its void fraction gamma at P,
//   rho2 = 1 / ((1 - X) / rho_l + X / rho_v),  h2 = (1 - X) h_l + X h_v,
// and its pressure derivatives chain the exact partials with respect to
// the saturation properties with their 1 Pa differences. The vapour zone
// has the density at (P_m1, h_m1 = (h_v + h_in) / 2); the liquid zone the
// density at (P_m3, h3).
//
// State derivatives. With the zone heat flows Q1, Q2, Q3 of the last output
// call and the vapour-zone quantities
//   d1 = h_v - h_m1,  e1 = m_in (h_in - h_m1) - Q1,
//   psi = L1 (rho1 dhv/dP / 2 - 1) / d1,
//   Wv = (L1 / rho1) (drho1/dP + dhv/dP drho1/dh / 2) - psi / rho1,
//   Nv = (Q1 + m_in (h_v - h_in)) / (rho1 V d1),
// each mode writes its zones' mass and energy balances as rows of a small
// linear system (the vapour mass row is Wv P' + L1' = Nv). Adding the mass
// rows so that the moving boundary's rate cancels leaves, with the
// two-phase energy row, two equations in two rates, solved by Cramer's
// rule; the third rate follows from one balance:
//   three zones: unknowns P', h3', L3' (L1' = gamma' = 0); the total mass
//     equation is vapour + two-phase - liquid mass row; L3' from the
//     liquid mass row;
//   two zones: unknowns L1', P', gamma' (L3' = 0); the total mass equation
//     is vapour + two-phase mass row; L1' from the vapour mass row;
//     h3 relaxes to the saturated liquid: h3' = Kh (h_l - h3).
// No denominator or determinant is guarded: where one vanishes the rates
// are not finite, and the host reports them.
//
// Mode switching, once per major step: three zones -> two when the liquid
// zone is shorter than Lmin and still shrinking; two -> three when the
// two-phase zone holds clearly less vapour than a completely condensing one
// (U (gamma_full - gamma) > Lmin_gamma) and its void fraction still falls.
#include "condenser_dynamics.h"

#include <array>
#include <cmath>

namespace {

// The property function with the refrigerant as fluid.
struct Refrigerant {
    const char *name;
    PropertyFunction props;
    double operator()(const char *out, const char *a, double x, const char *b, double y) const
    {
        return props(out, a, x, b, y, name);
    }
};

// Everything the derivatives need of one mode's zone properties.
void zone_properties(ZoneProperties &out, const double s[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                     const char *refrigerant, PropertyFunction props, bool three_zones)
{
    const Refrigerant R{refrigerant, props};
    const double L1 = s[X_L1], P = s[X_P], h3 = s[X_H3], L3 = s[X_L3], gamma = s[X_GAMMA];
    const double h_in = u[U_H_IN], P_in = u[U_P_IN];

    // 1. Pressures along the tube.
    const double P_out = 2.0 * P - P_in;
    const double dP = P_in - P_out;
    const double P1 = P_in - L1 * dP;
    const double P3 = P_out + L3 * dP;
    const double P_m1 = 0.5 * (P1 + P_in);
    const double P_m3 = 0.5 * (P3 + P_out);

    // 2. Saturation properties and their changes over +1 Pa.
    const double rho_l = R("D", "P", P3, "Q", 0);
    const double rho_v = R("D", "P", P1, "Q", 1);
    const double d_rho_l = R("D", "P", P3 + 1, "Q", 0) - rho_l;
    const double d_rho_v = R("D", "P", P1 + 1, "Q", 1) - rho_v;
    const double h_l = R("H", "P", P3, "Q", 0);
    const double h_v = R("H", "P", P1, "Q", 1);
    const double d_h_l = R("H", "P", P3 + 1, "Q", 0) - h_l;
    const double d_h_v = R("H", "P", P1 + 1, "Q", 1) - h_v;
    const double mu_l = R("V", "P", P3, "Q", 0);
    const double mu_v = R("V", "P", P1, "Q", 1);
    const double d_mu_l = R("V", "P", P3 + 1, "Q", 0) - mu_l;
    const double d_mu_v = R("V", "P", P1 + 1, "Q", 1) - mu_v;

    // 3. A completely condensing two-phase zone: its mean quality is half
    //    the inlet quality (the liquid end has quality 0).
    double dgamma_full_dP = 0.0;
    if (three_zones) {
        const double q_in = quality_from_enthalpy(P_in, h_in, refrigerant, props);
        const double gamma_full = void_fraction_from_quality(P, 0.5 * q_in, refrigerant, props);
        dgamma_full_dP = void_fraction_from_quality(P + 1, 0.5 * q_in, refrigerant, props) - gamma_full;
    }

    // 4.-8. The two-phase zone, its quality taken at the mean pressure.
    const double X = quality_from_void_fraction(P, gamma, refrigerant, props);
    const double rho2 = 1.0 / ((1.0 - X) / rho_l + X / rho_v);
    DensityPartials rp;
    mean_density_partials(rp, gamma, rho_l, rho_v, mu_l, mu_v);
    const double drho2_dP = rp.d_rho_l * d_rho_l + rp.d_rho_v * d_rho_v + rp.d_mu_l * d_mu_l + rp.d_mu_v * d_mu_v;
    const double h2 = (1.0 - X) * h_l + X * h_v;
    EnthalpyPartials hp;
    mean_enthalpy_partials(hp, gamma, rho_l, rho_v, mu_l, mu_v, h_l, h_v);
    const double dh2_dP = hp.d_rho_l * d_rho_l + hp.d_rho_v * d_rho_v + hp.d_mu_l * d_mu_l + hp.d_mu_v * d_mu_v +
                          hp.d_h_l * d_h_l + hp.d_h_v * d_h_v;

    // 9. The vapour zone at its mean pressure and enthalpy.
    const double h_m1 = 0.5 * (h_v + h_in);
    const double rho1 = R("D", "P", P_m1, "H", h_m1);
    const double drho1_dP = R("D", "P", P_m1 + 1, "H", h_m1) - rho1;
    const double drho1_dh = R("D", "P", P_m1, "H", h_m1 + 1) - rho1;

    // 10. The liquid zone at its outlet enthalpy.
    double rho3 = 0.0, drho3_dh = 0.0;
    if (three_zones) {
        rho3 = R("D", "P", P_m3, "H", h3);
        drho3_dh = R("D", "P", P_m3, "H", h3 + 1) - rho3;
    }

    out.h_l = h_l;
    out.h_v = h_v;
    out.dhv_dP = d_h_v;
    out.h2 = h2;
    out.dh2_dP = dh2_dP;
    out.dh2_dgamma = hp.d_gamma;
    out.dgamma_full_dP = dgamma_full_dP;
    out.rho1 = rho1;
    out.drho1_dP = drho1_dP;
    out.drho1_dh = drho1_dh;
    out.rho2 = rho2;
    out.drho2_dP = drho2_dP;
    out.drho2_dgamma = rp.d_gamma;
    out.rho3 = rho3;
    out.drho3_dh = drho3_dh;
}

// The vapour zone's part of the balances (see the header comment).
struct VapourZone {
    double d1;  // h_v - h_m1
    double e1;  // m_in (h_in - h_m1) - Q1
    double psi; // L1 (rho1 dhv/dP / 2 - 1) / d1
    double Wv;  // coefficient of P' in the vapour mass row
    double Nv;  // right side of the vapour mass row
};

VapourZone vapour_zone(const ZoneProperties &z, double L1, double m_in, double h_in, double h_m1, double Q1,
                       double V)
{
    VapourZone v;
    v.d1 = z.h_v - h_m1;
    v.e1 = m_in * (h_in - h_m1) - Q1;
    v.psi = L1 * (0.5 * z.rho1 * z.dhv_dP - 1.0) / v.d1;
    v.Wv = (L1 / z.rho1) * (z.drho1_dP + 0.5 * z.dhv_dP * z.drho1_dh) - v.psi / z.rho1;
    v.Nv = (Q1 + m_in * (z.h_v - h_in)) / (z.rho1 * V * v.d1);
    return v;
}

// a11 x + a12 y = b1, a21 x + a22 y = b2 by Cramer's rule.
void cramer(double a11, double a12, double b1, double a21, double a22, double b2, double &x, double &y)
{
    const double det = a11 * a22 - a12 * a21;
    x = (b1 * a22 - a12 * b2) / det;
    y = (a11 * b2 - a21 * b1) / det;
}

// One row of a linear system in the three unknown rates: coefficients,
// then the right side.
using Row = std::array<double, 4>;

// The balances of the three-zone mode; unknowns P', h3', L3'.
struct ThreeZoneRows {
    Row vapour_mass, two_phase_mass, liquid_mass, two_phase_energy;
};
// The balances of the two-zone mode; unknowns L1', P', gamma'.
struct TwoZoneRows {
    Row vapour_mass, two_phase_mass, two_phase_energy;
};

ThreeZoneRows three_zone_rows(const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                              const double y[N_CONDENSER_OUTPUTS], const CondenserParameters &p,
                              PropertyFunction props)
{
    // L1 and gamma as the output model used them; P, h3, L3 from the states.
    const double L1 = y[Y_L1_USED];
    const double s[N_CONDENSER_STATES] = {L1, x[X_P], x[X_H3], x[X_L3], y[Y_GAMMA_USED]};
    ZoneProperties z;
    three_zone_properties(z, s, u, p.refrigerant, props);

    const double m_in = u[U_M_IN], m_out = u[U_M_OUT], h_in = u[U_H_IN];
    const double h3 = x[X_H3], L3 = x[X_L3];
    const double Q1 = y[Y_Q1], Q2 = y[Y_Q2], Q3 = y[Y_Q3];
    const double V = p.V;
    const double L2 = 1.0 - L1 - L3;
    const VapourZone v = vapour_zone(z, L1, m_in, h_in, y[Y_H_M1], Q1, V);

    const double hl = z.h_l, hv = z.h_v, h2 = z.h2, rho2 = z.rho2, rho3 = z.rho3;
    const double d3 = hl - h3;
    const double dgf = z.dgamma_full_dP;

    ThreeZoneRows r;
    r.vapour_mass = {v.Wv, 0.0, 0.0, v.Nv};
    r.two_phase_mass = {(L2 / rho2) * (z.drho2_dP + z.drho2_dgamma * dgf) + v.psi / rho2 - (L3 / rho2) / d3,
                        rho3 * L3 / (d3 * rho2), -1.0, (v.e1 / v.d1 - Q3 / d3) / (rho2 * V)};
    r.liquid_mass = {-L3 / (d3 * rho3), L3 / d3 - L3 * z.drho3_dh / rho3, -1.0, (m_out - Q3 / d3) / (rho3 * V)};
    r.two_phase_energy = {(z.dh2_dP + z.dh2_dgamma * dgf - 1.0 / rho2 + v.psi * (hv - h2) / (rho2 * L2) -
                           L3 * (hl - h2) / (d3 * rho2 * L2)) /
                              (hv - hl),
                          rho3 * L3 * (hl - h2) / (d3 * rho2 * L2 * (hv - hl)), 0.0,
                          (v.e1 * (hv - h2) / v.d1 - Q2 - Q3 * (hl - h2) / d3) / (rho2 * V * L2 * (hv - hl))};
    return r;
}

TwoZoneRows two_zone_rows(const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                          const double y[N_CONDENSER_OUTPUTS], const CondenserParameters &p, PropertyFunction props,
                          ZoneProperties &z)
{
    two_zone_properties(z, x, u, p.refrigerant, props);

    const double m_in = u[U_M_IN], m_out = u[U_M_OUT], h_in = u[U_H_IN];
    const double L1 = y[Y_L1_USED], L3 = x[X_L3];
    const double Q1 = y[Y_Q1], Q2 = y[Y_Q2], h_out = y[Y_H_OUT];
    const double V = p.V;
    const double L2 = 1.0 - L1 - L3;
    const VapourZone v = vapour_zone(z, L1, m_in, h_in, y[Y_H_M1], Q1, V);

    const double hl = z.h_l, hv = z.h_v, h2 = z.h2, rho2 = z.rho2;

    TwoZoneRows r;
    r.vapour_mass = {1.0, v.Wv, 0.0, v.Nv};
    r.two_phase_mass = {-1.0, (L2 / rho2) * z.drho2_dP + v.psi / rho2, (L2 / rho2) * z.drho2_dgamma,
                        (v.e1 / v.d1 - m_out) / (rho2 * V)};
    r.two_phase_energy = {0.0, (z.dh2_dP - 1.0 / rho2 + v.psi * (hv - h2) / (rho2 * L2)) / (hv - hl),
                          z.dh2_dgamma / (hv - hl),
                          (v.e1 * (hv - h2) / v.d1 - Q2 - m_out * (h_out - h2)) / (rho2 * V * L2 * (hv - hl))};
    return r;
}

} // namespace

void three_zone_properties(ZoneProperties &out, const double state[N_CONDENSER_STATES],
                           const double u[N_REFRIGERANT_INPUTS], const char *refrigerant, PropertyFunction props)
{
    zone_properties(out, state, u, refrigerant, props, true);
}

void two_zone_properties(ZoneProperties &out, const double state[N_CONDENSER_STATES],
                         const double u[N_REFRIGERANT_INPUTS], const char *refrigerant, PropertyFunction props)
{
    zone_properties(out, state, u, refrigerant, props, false);
}

void three_zone_derivatives(double dx[N_CONDENSER_STATES], const double x[N_CONDENSER_STATES],
                            const double u[N_REFRIGERANT_INPUTS], const double y[N_CONDENSER_OUTPUTS],
                            const CondenserParameters &p, PropertyFunction props)
{
    const ThreeZoneRows r = three_zone_rows(x, u, y, p, props);
    const Row &vap = r.vapour_mass, &tp = r.two_phase_mass, &liq = r.liquid_mass, &en = r.two_phase_energy;

    // Total mass: vapour + two-phase - liquid mass row; L3' cancels.
    const double a11 = vap[0] + tp[0] - liq[0];
    const double a12 = vap[1] + tp[1] - liq[1];
    const double b1 = vap[3] + tp[3] - liq[3];
    double dP, dh3;
    cramer(a11, a12, b1, en[0], en[1], en[3], dP, dh3);
    const double dL3 = liq[0] * dP + liq[1] * dh3 - liq[3];

    dx[X_L1] = 0.0;
    dx[X_P] = dP;
    dx[X_H3] = dh3;
    dx[X_L3] = dL3;
    dx[X_GAMMA] = 0.0;
}

void two_zone_derivatives(double dx[N_CONDENSER_STATES], const double x[N_CONDENSER_STATES],
                          const double u[N_REFRIGERANT_INPUTS], const double y[N_CONDENSER_OUTPUTS],
                          const CondenserParameters &p, PropertyFunction props)
{
    ZoneProperties z;
    const TwoZoneRows r = two_zone_rows(x, u, y, p, props, z);
    const Row &vap = r.vapour_mass, &tp = r.two_phase_mass, &en = r.two_phase_energy;

    // Total mass: vapour + two-phase mass row; L1' cancels.
    const double a11 = vap[1] + tp[1];
    const double a12 = vap[2] + tp[2];
    const double b1 = vap[3] + tp[3];
    double dP, dgamma;
    cramer(a11, a12, b1, en[1], en[2], en[3], dP, dgamma);
    const double dL1 = vap[3] - vap[1] * dP;

    dx[X_L1] = dL1;
    dx[X_P] = dP;
    dx[X_H3] = p.Kh * (z.h_l - x[X_H3]);
    dx[X_L3] = 0.0;
    dx[X_GAMMA] = dgamma;
}

double condenser_next_mode(const double x_out[N_CONDENSER_STATES], const double dx[N_CONDENSER_STATES],
                           double x_live[N_CONDENSER_STATES], const double inlet[N_STORED_INLET],
                           const double y[N_STORED_OUTPUTS], double mode, double &reset,
                           const CondenserParameters &p, PropertyFunction props)
{
    const double Lmin = p.Lmin;
    switch (condenser_mode(mode)) {
    case MODE_THREE_ZONE:
        if (Lmin > x_out[X_L3] && dx[X_L3] < 0.0) {
            // The two-zone mode integrates L1 and gamma again: they start
            // where the output model had them, not where they were left
            // when the three-zone phase began. A vapour-zone length that
            // gave the zones no layout (a failed search, or a fraction
            // outside [0, 1 - L3]) leaves L1 as it is.
            const double L1u = y[Y_L1_USED];
            if (vapour_zone_length_fits(L1u, x_out[X_L3])) x_live[X_L1] = L1u;
            x_live[X_GAMMA] = y[Y_GAMMA_USED];
            return MODE_TWO_ZONE;
        }
        return mode;
    case MODE_TWO_ZONE: {
        const double P_in = inlet[INLET_P_IN], h_in = inlet[INLET_H_IN];
        const double q_in = quality_from_enthalpy(P_in, h_in, p.refrigerant, props);
        const double gamma_full = void_fraction_from_quality(x_out[X_P], 0.5 * (q_in + 0.0), p.refrigerant, props);
        const double excess = y[Y_U] * (gamma_full - x_out[X_GAMMA]);
        if (excess > p.Lmin_gamma && dx[X_GAMMA] < 0.0) {
            if (Lmin >= x_live[X_L3]) {
                x_live[X_L3] = Lmin;
                reset = 1.0;
            }
            return MODE_THREE_ZONE;
        }
        return mode;
    }
    default:
        return MODE_DEAD;
    }
}
