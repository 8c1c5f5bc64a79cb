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
// State derivatives. The zones hold the refrigerant and the energy
//   M = V sum L_i rho_i,  E = V sum L_i (rho_i h_i - P)      (zone_inventory)
// and the rates make them change at exactly what flows:
//   dM/dt = m_in - m_out,  dE/dt = m_in h_in - m_out h_out - Q1 - Q2 - Q3,
// less the share the inputs move at fixed states (InletDrift, made up by
// the block over about a second). The changes of M and E with the states
// are differences of the inventory, with everything that moves with a
// state moved with it: in three zones the vapour-zone length L1 is the
// solver's (solved again at the moved state) and gamma the void fraction
// of a completely condensing zone, so that the vapour zone's movement with
// P (and, counterflow, with h3 and L3) is in the balance. A third equation
// splits the change between the zones:
//   three zones: unknowns P', h3', L3' (L1' = gamma' = 0); the liquid
//     zone's mass balance with its inflow from its energy balance,
//     L3' = -L3 / (d3 rho3) P' + (L3 / d3 - L3 drho3/dh / rho3) h3'
//           - (m_out - Q3 / d3) / (rho3 V),  d3 = h_l - h3;
//   two zones: unknowns L1', P', gamma' (L3' = 0); the vapour zone's mass
//     balance, with
//       d1 = h_v - h_m1,  psi = L1 (rho1 dhv/dP / 2 - 1) / d1,
//       Wv = (L1 / rho1) (drho1/dP + dhv/dP drho1/dh / 2) - psi / rho1,
//       Nv = (Q1 + m_in (h_v - h_in)) / (rho1 V d1),
//     L1' + Wv P' = Nv; h3 relaxes to the saturated liquid,
//     h3' = Kh (h_l - h3), and the length L3 holds its fluid at h3.
// One-sided differences in three zones, central ones in two (whose fast
// transients leave 1e-4 of the net flow to one-sided ones). No denominator
// or determinant is guarded: where one vanishes the rates are not finite,
// and the host reports them.
//
// Mode switching, once per major step on the rates at the accepted states:
// three zones -> two when the liquid zone is shorter than Lmin and still
// shrinking, or has run dry (its outlet within a thousandth of the latent
// heat of the saturated liquid and warming, or not below it at all); two ->
// three when the
// two-phase zone holds clearly less vapour than a completely condensing one
// (U (gamma_full - gamma) > Lmin_gamma), its void fraction still falls,
// and the excess liquid makes a liquid zone of at least Lmin that holds
// what the two zones held.
#include "condenser_dynamics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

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

// The pressures along the tube (see the top of this file).
struct TubePressures {
    double P_out, dP, P1, P3, P_m1, P_m3;
};
TubePressures tube_pressures(double P, double P_in, double L1, double L3)
{
    TubePressures t;
    t.P_out = 2.0 * P - P_in;
    t.dP = P_in - t.P_out;
    t.P1 = P_in - L1 * t.dP;
    t.P3 = t.P_out + L3 * t.dP;
    t.P_m1 = 0.5 * (t.P1 + P_in);
    t.P_m3 = 0.5 * (t.P3 + t.P_out);
    return t;
}

// The property calls of one computation of the rates, each asked once:
// the zones ask the same saturation properties at every state the
// differences move (a move of h3 changes only the liquid's density, one
// of L3 only what lies at P3), and CoolProp gives the same answer bit for
// bit to the same call, so a repeat is answered from here. Once the table
// is full, calls go to the property function as they come.
enum class Ask { D_LIQUID, D_VAPOUR, H_LIQUID, H_VAPOUR, V_LIQUID, V_VAPOUR, D_PH, D_LIQUID_PH };

// In two zones h3 relaxes onto the saturated liquid, and there CoolProp's
// density at (P, h) a few 1e-4 J/kg below h_l(P) is, for a few such pairs,
// infinite (R410A at 37.5 bar, h_l - h = 1.1e-4 J/kg; R32, R134a and R290
// alike). Within this distance of h_l the liquid zone's density is taken
// from the saturated liquid instead, along the chord to 1 J/kg below it;
// the two differ from the call by far less than the 1 J/kg differences of
// the balances resolve (J/kg).
constexpr double LIQUID_LINE_BAND = 1e-2;
class AskedOnce {
  public:
    AskedOnce(const char *fluid, PropertyFunction props) : fluid_(fluid), props_(props) {}

    // Saturated liquid or vapour at the pressure a, or the density at
    // (P, H) = (a, b).
    double operator()(Ask what, double a, double b = 0.0)
    {
        for (int i = 0; i < n_; ++i)
            if (asked_[i].what == what && same_bits(asked_[i].a, a) && same_bits(asked_[i].b, b))
                return asked_[i].value;
        const double v = ask(what, a, b);
        if (n_ < N_KEPT) asked_[n_++] = {what, a, b, v};
        return v;
    }

  private:
    static bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }
    double ask(Ask what, double a, double b) const
    {
        switch (what) {
        case Ask::D_LIQUID: return props_("D", "P", a, "Q", 0.0, fluid_);
        case Ask::D_VAPOUR: return props_("D", "P", a, "Q", 1.0, fluid_);
        case Ask::H_LIQUID: return props_("H", "P", a, "Q", 0.0, fluid_);
        case Ask::H_VAPOUR: return props_("H", "P", a, "Q", 1.0, fluid_);
        case Ask::V_LIQUID: return props_("V", "P", a, "Q", 0.0, fluid_);
        case Ask::V_VAPOUR: return props_("V", "P", a, "Q", 1.0, fluid_);
        case Ask::D_PH: return props_("D", "P", a, "H", b, fluid_);
        case Ask::D_LIQUID_PH: return liquid_density(a, b);
        }
        return NAN;
    }
    // The liquid's density at (P, h) = (a, b), near the saturated liquid
    // from its line where the call gives no number (LIQUID_LINE_BAND).
    double liquid_density(double a, double b) const
    {
        const double rho = props_("D", "P", a, "H", b, fluid_);
        if (std::isfinite(rho)) return rho;
        const double h_l = props_("H", "P", a, "Q", 0.0, fluid_);
        if (!(std::fabs(b - h_l) <= LIQUID_LINE_BAND)) return rho;
        const double rho_l = props_("D", "P", a, "Q", 0.0, fluid_);
        const double slope = rho_l - props_("D", "P", a, "H", h_l - 1.0, fluid_); // per J/kg
        return std::isfinite(slope) ? rho_l + (b - h_l) * slope : rho_l;
    }
    struct Asked {
        Ask what;
        double a, b, value;
    };
    static constexpr int N_KEPT = 64;
    const char *fluid_;
    PropertyFunction props_;
    Asked asked_[N_KEPT];
    int n_ = 0;
};

// Thom's property ratio at P.
double thom_ratio(AskedOnce &R, double P)
{
    return thom_property_ratio(R(Ask::D_LIQUID, P), R(Ask::D_VAPOUR, P), R(Ask::V_LIQUID, P), R(Ask::V_VAPOUR, P));
}

// The zones' inventory at s (see zone_inventory), its properties from R.
ZoneInventory inventory_at(const double s[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS], double V,
                           AskedOnce &R)
{
    const double L1 = s[X_L1], P = s[X_P], h3 = s[X_H3], L3 = s[X_L3], gamma = s[X_GAMMA];
    const double h_in = u[U_H_IN];
    const TubePressures tp = tube_pressures(P, u[U_P_IN], L1, L3);
    const double P1 = tp.P1, P3 = tp.P3;

    const double rho_l = R(Ask::D_LIQUID, P3);
    const double rho_v = R(Ask::D_VAPOUR, P1);
    const double h_l = R(Ask::H_LIQUID, P3);
    const double h_v = R(Ask::H_VAPOUR, P1);
    const double X = quality_of_void_fraction(gamma, thom_ratio(R, P));
    const double rho2 = 1.0 / ((1.0 - X) / rho_l + X / rho_v);
    const double h2 = (1.0 - X) * h_l + X * h_v;
    const double h1 = 0.5 * (h_v + h_in);
    const double rho1 = R(Ask::D_PH, tp.P_m1, h1);
    const double rho3 = R(Ask::D_LIQUID_PH, tp.P_m3, h3);
    const double L2 = 1.0 - L1 - L3;
    return {V * (L1 * rho1 + L2 * rho2 + L3 * rho3),
            V * (L1 * (rho1 * h1 - P) + L2 * (rho2 * h2 - P) + L3 * (rho3 * h3 - P))};
}

// Everything the derivatives need of one mode's zone properties.
void zone_properties(ZoneProperties &out, const double s[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                     const char *refrigerant, PropertyFunction props, bool three_zones)
{
    const Refrigerant R{refrigerant, props};
    const double L1 = s[X_L1], P = s[X_P], h3 = s[X_H3], L3 = s[X_L3], gamma = s[X_GAMMA];
    const double h_in = u[U_H_IN], P_in = u[U_P_IN];

    // 1. Pressures along the tube.
    const TubePressures tp = tube_pressures(P, P_in, L1, L3);
    const double P1 = tp.P1, P3 = tp.P3, P_m1 = tp.P_m1, P_m3 = tp.P_m3;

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

// One-sided steps of the inventory's differences: 1 Pa and 1 J/kg as for
// the zone properties, and a millionth of the tube for the lengths and the
// void fraction.
constexpr double STEP_P = 1.0, STEP_H = 1.0, STEP_LENGTH = 1e-6, STEP_GAMMA = 1e-6;

InventoryPartial partial(const ZoneInventory &moved, const ZoneInventory &at, double step)
{
    return {(moved.M - at.M) / step, (moved.E - at.E) / step};
}

// The inventory at s with one entry moved.
ZoneInventory moved_inventory(const double s[N_CONDENSER_STATES], int which, double step,
                              const double u[N_REFRIGERANT_INPUTS], double V, AskedOnce &R)
{
    double m[N_CONDENSER_STATES];
    std::copy(s, s + N_CONDENSER_STATES, m);
    m[which] += step;
    return inventory_at(m, u, V, R);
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

ZoneInventory zone_inventory(const double s[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                             const CondenserParameters &p, PropertyFunction props)
{
    AskedOnce R(p.refrigerant, props);
    return inventory_at(s, u, p.V, R);
}

ZoneInventory three_zone_inventory(const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                                   const SecondaryInlet &s, const CondenserParameters &p, PropertyFunction props,
                                   double *L1_found)
{
    const RefrigerantInlet r = {(u[U_M_IN] + u[U_M_OUT]) / 2.0, u[U_H_IN], u[U_P_IN]};
    const double L1 = solve_vapour_zone_length(x[X_L1], x, r, s, p, props);
    if (L1_found) *L1_found = L1;
    if (!vapour_zone_length_fits(L1, x[X_L3])) return {NAN, NAN};
    AskedOnce R(p.refrigerant, props);
    const double q_in = quality_from_enthalpy(r.P_in, r.h_in, p.refrigerant, props);
    const double gamma_full = void_fraction_of_quality(0.5 * (q_in + 0.0), thom_ratio(R, x[X_P]));
    const double st[N_CONDENSER_STATES] = {L1, x[X_P], x[X_H3], x[X_L3], gamma_full};
    return inventory_at(st, u, p.V, R);
}

void three_zone_system(RateSystem &sys, const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                       const SecondaryInlet &sec, const double y[N_CONDENSER_OUTPUTS], const CondenserParameters &p,
                       PropertyFunction props)
{
    AskedOnce R(p.refrigerant, props);
    // L1 and gamma as the output model used them; P, h3, L3 from the states.
    const double L1 = y[Y_L1_USED];
    const double s[N_CONDENSER_STATES] = {L1, x[X_P], x[X_H3], x[X_L3], y[Y_GAMMA_USED]};
    const double m_in = u[U_M_IN], m_out = u[U_M_OUT], h_in = u[U_H_IN];

    // The liquid zone's row: the saturated liquid at P3 and the liquid's
    // density at (P_m3, h3) with its 1 J/kg difference.
    const TubePressures tp = tube_pressures(x[X_P], u[U_P_IN], L1, x[X_L3]);
    const double h3 = x[X_H3];
    const double h_l = R(Ask::H_LIQUID, tp.P3);
    const double rho3 = R(Ask::D_LIQUID_PH, tp.P_m3, h3);
    const double drho3_dh = R(Ask::D_LIQUID_PH, tp.P_m3, h3 + 1) - rho3;
    const double d3 = h_l - h3, L3 = x[X_L3];
    sys.liquid_a = -L3 / (d3 * rho3);
    sys.liquid_b = L3 / d3 - L3 * drho3_dh / rho3;
    sys.liquid_c = (m_out - y[Y_Q3] / d3) / (rho3 * p.V);

    // The inventory's changes with P, h3 and L3 by one-sided differences,
    // the vapour-zone length and the void fraction moving with them as the
    // output model would find them: the solver started as the output model
    // starts it, at the moved states (its answer is a smooth function of
    // the states along one path of its passes: it stops at a fixed
    // tolerance, off the balance's root by an amount that moves smoothly
    // too), and gamma_full at the moved pressure. The cross-flow zone's
    // balance does not depend on h3 or L3.
    const RefrigerantInlet r = {(m_in + m_out) / 2.0, h_in, u[U_P_IN]};
    const bool cross_flow = std::strcmp(p.tipo_intercambiador, "CRO_UNMIX_MIX_1") == 0;
    const double q_in = quality_from_enthalpy(r.P_in, h_in, p.refrigerant, props);
    auto inventory_moved = [&](int which, double step) {
        double m[N_CONDENSER_STATES];
        std::copy(x, x + N_CONDENSER_STATES, m);
        m[which] += step;
        double t[N_CONDENSER_STATES];
        std::copy(s, s + N_CONDENSER_STATES, t);
        t[which] += step;
        if (which == X_P || !cross_flow) t[X_L1] = solve_vapour_zone_length(x[X_L1], m, r, sec, p, props);
        if (which == X_P) t[X_GAMMA] = void_fraction_of_quality(0.5 * (q_in + 0.0), thom_ratio(R, m[X_P]));
        return inventory_at(t, u, p.V, R);
    };
    const ZoneInventory I0 = inventory_at(s, u, p.V, R);
    sys.mode = MODE_THREE_ZONE;
    sys.by_P = partial(inventory_moved(X_P, STEP_P), I0, STEP_P);
    sys.by_h3 = partial(inventory_moved(X_H3, STEP_H), I0, STEP_H);
    sys.by_L3 = partial(inventory_moved(X_L3, STEP_LENGTH), I0, STEP_LENGTH);
    sys.flow_M = m_in - m_out;
    sys.flow_E = m_in * h_in - m_out * y[Y_H_OUT] - (y[Y_Q1] + y[Y_Q2] + y[Y_Q3]);
}

void two_zone_system(RateSystem &sys, const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                     const double y[N_CONDENSER_OUTPUTS], const CondenserParameters &p, PropertyFunction props)
{
    AskedOnce R(p.refrigerant, props);
    const double m_in = u[U_M_IN], m_out = u[U_M_OUT], h_in = u[U_H_IN];

    // What the vapour zone's row and h3's relaxation take of the zone
    // properties, at the states.
    ZoneProperties z{};
    {
        const TubePressures tp = tube_pressures(x[X_P], u[U_P_IN], x[X_L1], x[X_L3]);
        z.h_l = R(Ask::H_LIQUID, tp.P3);
        z.h_v = R(Ask::H_VAPOUR, tp.P1);
        z.dhv_dP = R(Ask::H_VAPOUR, tp.P1 + 1) - z.h_v;
        const double h_m1 = 0.5 * (z.h_v + h_in);
        z.rho1 = R(Ask::D_PH, tp.P_m1, h_m1);
        z.drho1_dP = R(Ask::D_PH, tp.P_m1 + 1, h_m1) - z.rho1;
        z.drho1_dh = R(Ask::D_PH, tp.P_m1, h_m1 + 1) - z.rho1;
    }
    const double L1 = y[Y_L1_USED];
    const VapourZone v = vapour_zone(z, L1, m_in, h_in, y[Y_H_M1], y[Y_Q1], p.V);
    sys.vapour_W = v.Wv;
    sys.vapour_N = v.Nv;
    sys.dh3 = p.Kh * (z.h_l - x[X_H3]);

    // The inventory's changes with L1, P, gamma and h3 (the length L3 holds
    // its fluid at h3, which relaxes toward the saturated liquid), by
    // central differences: the two zones move fast when they empty, and
    // one-sided differences leave 1e-4 of the net flow unaccounted there.
    const double s[N_CONDENSER_STATES] = {L1, x[X_P], x[X_H3], x[X_L3], x[X_GAMMA]};
    auto central = [&](int which, double step) {
        return partial(moved_inventory(s, which, step, u, p.V, R), moved_inventory(s, which, -step, u, p.V, R),
                       2 * step);
    };
    sys.mode = MODE_TWO_ZONE;
    sys.by_L1 = central(X_L1, STEP_LENGTH);
    sys.by_P = central(X_P, STEP_P);
    sys.by_gamma = central(X_GAMMA, STEP_GAMMA);
    sys.by_h3 = central(X_H3, STEP_H);
    sys.flow_M = m_in - m_out;
    sys.flow_E = m_in * h_in - m_out * y[Y_H_OUT] - (y[Y_Q1] + y[Y_Q2] + y[Y_Q3]);
}

void condenser_rates(double dx[N_CONDENSER_STATES], const RateSystem &sys, const InletDrift &drift)
{
    const double b_M = sys.flow_M - drift.mass, b_E = sys.flow_E - drift.energy;
    if (sys.mode == MODE_THREE_ZONE) {
        // Total mass, total energy and the liquid row, L3' substituted.
        const InventoryPartial &by_P = sys.by_P, &by_h3 = sys.by_h3, &by_L3 = sys.by_L3;
        const double a = sys.liquid_a, b = sys.liquid_b, c = sys.liquid_c;
        double dP, dh3;
        cramer(by_P.M + by_L3.M * a, by_h3.M + by_L3.M * b, b_M + by_L3.M * c, by_P.E + by_L3.E * a,
               by_h3.E + by_L3.E * b, b_E + by_L3.E * c, dP, dh3);
        dx[X_L1] = 0.0;
        dx[X_P] = dP;
        dx[X_H3] = dh3;
        dx[X_L3] = a * dP + b * dh3 - c;
        dx[X_GAMMA] = 0.0;
        return;
    }
    // Total mass and energy with the vapour zone's mass row,
    // L1' = Nv - Wv P', substituted; h3 moves at its relaxation.
    const InventoryPartial &by_L1 = sys.by_L1, &by_P = sys.by_P, &by_g = sys.by_gamma;
    const double Wv = sys.vapour_W, Nv = sys.vapour_N, dh3 = sys.dh3;
    const double b_M2 = b_M - sys.by_h3.M * dh3, b_E2 = b_E - sys.by_h3.E * dh3;
    double dP, dgamma;
    cramer(by_P.M - by_L1.M * Wv, by_g.M, b_M2 - by_L1.M * Nv, by_P.E - by_L1.E * Wv, by_g.E, b_E2 - by_L1.E * Nv,
           dP, dgamma);
    dx[X_L1] = Nv - Wv * dP;
    dx[X_P] = dP;
    dx[X_H3] = dh3;
    dx[X_L3] = 0.0;
    dx[X_GAMMA] = dgamma;
}

void three_zone_derivatives(double dx[N_CONDENSER_STATES], const double x[N_CONDENSER_STATES],
                            const double u[N_REFRIGERANT_INPUTS], const SecondaryInlet &sec,
                            const double y[N_CONDENSER_OUTPUTS], const InletDrift &drift,
                            const CondenserParameters &p, PropertyFunction props)
{
    RateSystem sys;
    three_zone_system(sys, x, u, sec, y, p, props);
    condenser_rates(dx, sys, drift);
}

void two_zone_derivatives(double dx[N_CONDENSER_STATES], const double x[N_CONDENSER_STATES],
                          const double u[N_REFRIGERANT_INPUTS], const double y[N_CONDENSER_OUTPUTS],
                          const InletDrift &drift, const CondenserParameters &p, PropertyFunction props)
{
    RateSystem sys;
    two_zone_system(sys, x, u, y, p, props);
    condenser_rates(dx, sys, drift);
}

namespace {

// Three zones that hold the refrigerant (and, where it can, the energy)
// `target` of the zones before the switch. First Newton's method on L3 and
// h3 for both (differences over a millionth of the tube and 1 J/kg, to
// 1e-12 of each); where that leaves the liquid at or above the saturated
// liquid, h3 is set twice the dry margin below it and L3 alone holds the
// charge (the energy then changes by what that subcooling holds). False,
// leaving x as it was, when neither converges or the zone is shorter than
// Lmin.
bool conserving_liquid_zone(double x[N_CONDENSER_STATES], const ZoneInventory &target,
                            const double u[N_REFRIGERANT_INPUTS], const SecondaryInlet &s,
                            const CondenserParameters &p, PropertyFunction props)
{
    auto saturated_liquid = [&](const double *t, double &h_l, double &h_v) {
        const double P3 = tube_pressures(t[X_P], u[U_P_IN], t[X_L1], t[X_L3]).P3;
        h_l = props("H", "P", P3, "Q", 0.0, p.refrigerant);
        h_v = props("H", "P", P3, "Q", 1.0, p.refrigerant);
    };
    auto solve = [&](double *t, bool energy_too) {
        const double scale_E = std::fabs(target.E) + 1.0;
        for (int pass = 0; pass < 30; ++pass) {
            double L1 = NAN;
            const ZoneInventory I = three_zone_inventory(t, u, s, p, props, &L1);
            const double rM = I.M - target.M, rE = I.E - target.E;
            if (!std::isfinite(rM) || (energy_too && !std::isfinite(rE))) return false;
            if (std::fabs(rM) <= 1e-12 * target.M && (!energy_too || std::fabs(rE) <= 1e-12 * scale_E))
                return t[X_L3] >= p.Lmin && vapour_zone_length_fits(L1, t[X_L3]);
            double tl[N_CONDENSER_STATES];
            std::copy(t, t + N_CONDENSER_STATES, tl);
            tl[X_L3] += STEP_LENGTH;
            const ZoneInventory IL = three_zone_inventory(tl, u, s, p, props);
            double dL3 = -rM / ((IL.M - I.M) / STEP_LENGTH), dh3 = 0.0;
            if (energy_too) {
                double th[N_CONDENSER_STATES];
                std::copy(t, t + N_CONDENSER_STATES, th);
                th[X_H3] += STEP_H;
                const ZoneInventory IH = three_zone_inventory(th, u, s, p, props);
                cramer((IL.M - I.M) / STEP_LENGTH, (IH.M - I.M) / STEP_H, -rM, (IL.E - I.E) / STEP_LENGTH,
                       (IH.E - I.E) / STEP_H, -rE, dL3, dh3);
            }
            if (!std::isfinite(dL3) || !std::isfinite(dh3)) return false;
            t[X_L3] += dL3;
            t[X_H3] += dh3;
        }
        return false;
    };
    double t[N_CONDENSER_STATES];
    std::copy(x, x + N_CONDENSER_STATES, t);
    if (!(t[X_L3] >= p.Lmin)) t[X_L3] = p.Lmin;
    double h_l = NAN, h_v = NAN;
    bool found = solve(t, true);
    if (found) {
        saturated_liquid(t, h_l, h_v);
        found = t[X_H3] < h_l;
    }
    if (!found) {
        std::copy(x, x + N_CONDENSER_STATES, t);
        if (!(t[X_L3] >= p.Lmin)) t[X_L3] = p.Lmin;
        saturated_liquid(t, h_l, h_v);
        t[X_H3] = std::fmin(t[X_H3], h_l - 2.0 * LIQUID_DRY_FRACTION * (h_v - h_l));
        if (!solve(t, false)) return false;
    }
    x[X_L3] = t[X_L3];
    x[X_H3] = t[X_H3];
    return true;
}

} // namespace

double condenser_next_mode(const double x_out[N_CONDENSER_STATES], const double dx[N_CONDENSER_STATES],
                           double x_live[N_CONDENSER_STATES], const double inlet[N_STORED_INLET],
                           const double u[N_REFRIGERANT_INPUTS], const SecondaryInlet &s,
                           const double y[N_STORED_OUTPUTS], double mode,
                           const CondenserParameters &p, PropertyFunction props)
{
    const double Lmin = p.Lmin;
    switch (condenser_mode(mode)) {
    case MODE_THREE_ZONE: {
        // The liquid zone ran dry: its outlet reached the saturated liquid.
        // (Only where the zones have a layout: with the vapour zone outside
        // the tube the outputs are withheld, and so are the rates. The
        // latent heat is asked only where the margin decides.)
        const Refrigerant R{p.refrigerant, props};
        bool dry = false;
        if (vapour_zone_length_fits(y[Y_L1_USED], x_out[X_L3])) {
            const double P3 = tube_pressures(x_out[X_P], u[U_P_IN], x_out[X_L1], x_out[X_L3]).P3;
            const double h_l = R("H", "P", P3, "Q", 0);
            const double below = h_l - x_out[X_H3];
            dry = !(below > 0.0) || (dx[X_H3] > 0.0 && below < LIQUID_DRY_FRACTION * (R("H", "P", P3, "Q", 1) - h_l));
        }
        if ((Lmin > x_out[X_L3] && dx[X_L3] < 0.0) || dry) {
            // The two-zone mode integrates L1 and gamma again: they start
            // where the output model had them, not where they were left
            // when the three-zone phase began. A vapour-zone length that
            // gave the zones no layout (a failed search, or a fraction
            // outside [0, 1 - L3]) leaves L1 as it is. The length L3 keeps
            // its fluid: the zones hold what they held.
            const double L1u = y[Y_L1_USED];
            if (vapour_zone_length_fits(L1u, x_out[X_L3])) x_live[X_L1] = L1u;
            x_live[X_GAMMA] = y[Y_GAMMA_USED];
            return MODE_TWO_ZONE;
        }
        return mode;
    }
    case MODE_TWO_ZONE: {
        const double P_in = inlet[INLET_P_IN], h_in = inlet[INLET_H_IN];
        const double q_in = quality_from_enthalpy(P_in, h_in, p.refrigerant, props);
        const double gamma_full = void_fraction_from_quality(x_out[X_P], 0.5 * (q_in + 0.0), p.refrigerant, props);
        const double excess = y[Y_U] * (gamma_full - x_out[X_GAMMA]);
        if (excess > p.Lmin_gamma && dx[X_GAMMA] < 0.0) {
            // The liquid the two-phase zone holds beyond a completely
            // condensing one gathers at the outlet: L3 and h3 such that
            // the three zones hold the refrigerant and the energy the two
            // held. Until that makes a liquid zone of at least Lmin below
            // the saturated liquid, the two zones go on.
            const double s_now[N_CONDENSER_STATES] = {y[Y_L1_USED], x_live[X_P], x_live[X_H3], x_live[X_L3],
                                                      x_live[X_GAMMA]};
            const ZoneInventory held = zone_inventory(s_now, u, p, props);
            if (!conserving_liquid_zone(x_live, held, u, s, p, props)) return mode;
            return MODE_THREE_ZONE;
        }
        return mode;
    }
    default:
        return MODE_DEAD;
    }
}
