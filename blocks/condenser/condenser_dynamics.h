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

// State derivatives (dL1, dP, dh3, dL3, dgamma) in each mode; y is the main
// output of the last output call for the same states.
void three_zone_derivatives(double dx[N_CONDENSER_STATES], const double x[N_CONDENSER_STATES],
                            const double u[N_REFRIGERANT_INPUTS], const double y[N_CONDENSER_OUTPUTS],
                            const CondenserParameters &p, PropertyFunction props);
void two_zone_derivatives(double dx[N_CONDENSER_STATES], const double x[N_CONDENSER_STATES],
                          const double u[N_REFRIGERANT_INPUTS], const double y[N_CONDENSER_OUTPUTS],
                          const CondenserParameters &p, PropertyFunction props);

// The operating mode after one major step.
//   x_out   states at the last output call
//   dx      derivatives of the last derivative call
//   x_live  the live states (L3 may be set to Lmin)
//   inlet   refrigerant inlet stored by the previous update: m_r, m_r, h_in, P_in
//   y       main-output elements 0-17 of the last output call
//   reset   the L3 reset request (1.0 pending), in and out
double condenser_next_mode(const double x_out[N_CONDENSER_STATES], const double dx[N_CONDENSER_STATES],
                           double x_live[N_CONDENSER_STATES], const double inlet[4], const double y[18], double mode,
                           double &reset, const CondenserParameters &p, PropertyFunction props);
