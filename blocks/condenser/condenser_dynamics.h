// Condenser dynamics: mean properties of the zones and their derivatives,
// the state derivatives from the zones' mass and energy balances, and the
// switching between the three-zone and the two-zone structure.
//
// Derivatives of properties with respect to pressure and enthalpy are
// one-sided differences over 1 Pa and 1 J/kg, the difference itself taken
// as the derivative; those with respect to saturation properties and the
// void fraction are exact (mean_density_partials, mean_enthalpy_partials).
#pragma once

#include "condenser_model.h"

// Mean properties of the zones and their derivatives (per Pa, per J/kg,
// per unit of void fraction). The fields marked three-zone are left 0 by
// two_zone_properties.
struct ZoneProperties {
    double h_l;            // saturated-liquid enthalpy at P3
    double h_v;            // saturated-vapour enthalpy at P1
    double dhv_dP;         // h_v(P1 + 1) - h_v(P1)
    double h2;             // mean enthalpy of the two-phase zone
    double dh2_dP;         // at fixed void fraction
    double dh2_dgamma;
    double dgamma_full_dP; // three-zone
    double rho1;           // mean density of the vapour zone
    double drho1_dP;
    double drho1_dh;
    double rho2;           // mean density of the two-phase zone
    double drho2_dP;       // at fixed void fraction
    double drho2_dgamma;
    double rho3;           // three-zone: density of the liquid zone
    double drho3_dh;       // three-zone
};

// state: L1, P, h3, L3, gamma; u: the four elements of input port 0.
void three_zone_properties(ZoneProperties &out, const double state[N_CONDENSER_STATES],
                           const double u[N_REFRIGERANT_INPUTS], const char *refrigerant, PropertyFunction props);
void two_zone_properties(ZoneProperties &out, const double state[N_CONDENSER_STATES],
                         const double u[N_REFRIGERANT_INPUTS], const char *refrigerant, PropertyFunction props);

// The refrigerant mass (kg) and energy (J) the zones hold at
// s = {L1, P, h3, L3, gamma} (L1 and gamma as the output model uses them):
//   M = V sum L_i rho_i,  E = V sum L_i (rho_i h_i - P),  L2 = 1 - L1 - L3,
// the vapour zone at (P_m1, h_m1), the two-phase zone at the mean quality
// of gamma (rho2, h2 as in the zone properties), the liquid zone at
// (P_m3, h3). In the two-zone mode the length L3 still holds this fluid.
// u: the four elements of input port 0 (h_in and P_in are read).
struct ZoneInventory {
    double M = 0.0;
    double E = 0.0;
};
ZoneInventory zone_inventory(const double s[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                             const CondenserParameters &p, PropertyFunction props);
// The same in the three-zone mode at the states x: L1 from the vapour-zone
// solver (started at x's L1, as the output model starts it) and gamma the
// void fraction of a completely condensing zone. M and E are NaN where the
// vapour zone does not fit the tube. `L1`, when given, receives the length.
ZoneInventory three_zone_inventory(const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                                   const SecondaryInlet &s, const CondenserParameters &p, PropertyFunction props,
                                   double *L1 = nullptr);

// The part of the zones' inventory change that the inputs make at fixed
// states (the vapour zone's length and density follow the inlet and the
// secondary side), kg/s and W: the rates leave it out of what the states
// must hold. The block measures it over each major step.
struct InletDrift {
    double mass = 0.0;
    double energy = 0.0;
};

// State derivatives (dL1, dP, dh3, dL3, dgamma) in each mode; y is the main
// output of the last output call for the same states, s the secondary
// inlet. Three zones: the total-mass and total-energy balances of the
// inventory above (its changes with P, h3 and L3 by one-sided differences,
// the vapour-zone length moving with them by the solver's sensitivities)
// and the liquid zone's mass and energy balance give P', h3', L3'. Two
// zones: the same totals and the vapour zone's mass balance give L1', P',
// gamma', with h3' = Kh (h_l(P3) - h3) and L3' = 0.
void three_zone_derivatives(double dx[N_CONDENSER_STATES], const double x[N_CONDENSER_STATES],
                            const double u[N_REFRIGERANT_INPUTS], const SecondaryInlet &s,
                            const double y[N_CONDENSER_OUTPUTS], const InletDrift &drift,
                            const CondenserParameters &p, PropertyFunction props);
void two_zone_derivatives(double dx[N_CONDENSER_STATES], const double x[N_CONDENSER_STATES],
                          const double u[N_REFRIGERANT_INPUTS], const double y[N_CONDENSER_OUTPUTS],
                          const InletDrift &drift, const CondenserParameters &p, PropertyFunction props);

// The same in two steps. The rates are linear in the inputs' make-up:
// the system below holds everything they take of the states, the inputs
// and the outputs (the inventory's partials, the third balance's row and
// the flows), and condenser_rates solves it for one make-up. A block that
// asks for the rates again at the same states, inputs and outputs (at a
// major step, after its update has moved only the make-up) solves the
// system it kept.
struct InventoryPartial {
    double M = NAN, E = NAN; // per unit of the state: kg, J
};
struct RateSystem {
    CondenserMode mode = MODE_DEAD;
    double flow_M = NAN; // m_in - m_out, kg/s
    double flow_E = NAN; // m_in h_in - m_out h_out - (Q1 + Q2 + Q3), W
    // The inventory's changes with the states the mode moves.
    InventoryPartial by_L1, by_P, by_h3, by_L3, by_gamma;
    // Three zones: the liquid row, L3' = a P' + b h3' - c.
    double liquid_a = NAN, liquid_b = NAN, liquid_c = NAN;
    // Two zones: the vapour row, L1' = N - W P', and h3' = Kh (h_l(P3) - h3).
    double vapour_W = NAN, vapour_N = NAN, dh3 = NAN;
};
void three_zone_system(RateSystem &sys, const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                       const SecondaryInlet &s, const double y[N_CONDENSER_OUTPUTS], const CondenserParameters &p,
                       PropertyFunction props);
void two_zone_system(RateSystem &sys, const double x[N_CONDENSER_STATES], const double u[N_REFRIGERANT_INPUTS],
                     const double y[N_CONDENSER_OUTPUTS], const CondenserParameters &p, PropertyFunction props);
void condenser_rates(double dx[N_CONDENSER_STATES], const RateSystem &sys, const InletDrift &drift);

// The refrigerant inlet that an update stores for the next: the mean mass
// flow twice, the inlet enthalpy and the inlet pressure.
enum StoredInlet { INLET_M_R = 0, INLET_M_R_AGAIN, INLET_H_IN, INLET_P_IN, N_STORED_INLET };
// Main-output elements 0 to 19 of the last output call: the zone-model
// results and the vapour-zone fraction and void fraction the model used.
enum { N_STORED_OUTPUTS = Y_GAMMA_USED + 1 };

// Where the three-zone mode ends because its liquid zone ran dry: the
// liquid leaves less than this fraction of the latent heat below the
// saturated liquid, h_l(P3) - h3 < LIQUID_DRY_FRACTION (h_v - h_l), and
// warms, or it leaves at or above the saturated liquid.
constexpr double LIQUID_DRY_FRACTION = 1e-3;

// The operating mode after one major step.
//   x_out   states at the last output call (the accepted ones)
//   dx      derivatives at those states
//   x_live  the live states: entering the two-zone mode, L1 and gamma take
//           the values the output model used (y[Y_L1_USED] where it fits
//           the tube, y[Y_GAMMA_USED]); entering the three-zone mode, L3 and
//           h3 take the values at which the three zones hold the refrigerant
//           and the energy the two zones held (L3 at least Lmin)
//   inlet   refrigerant inlet stored by the previous update
//   u, s    the inputs now
//   y       main-output elements 0-19 of the last output call
// Three zones end when the liquid zone is shorter than Lmin and still
// shrinking, or when it ran dry; two zones end when the two-phase zone holds
// clearly less vapour than a completely condensing one and its void
// fraction still falls. Modes that truncate to neither 1 nor 2 give
// MODE_DEAD.
double condenser_next_mode(const double x_out[N_CONDENSER_STATES], const double dx[N_CONDENSER_STATES],
                           double x_live[N_CONDENSER_STATES], const double inlet[N_STORED_INLET],
                           const double u[N_REFRIGERANT_INPUTS], const SecondaryInlet &s,
                           const double y[N_STORED_OUTPUTS], double mode,
                           const CondenserParameters &p, PropertyFunction props);
