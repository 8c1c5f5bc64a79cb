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

// The refrigerant inlet that an update stores for the next: the mean mass
// flow twice, the inlet enthalpy and the inlet pressure.
enum StoredInlet { INLET_M_R = 0, INLET_M_R_AGAIN, INLET_H_IN, INLET_P_IN, N_STORED_INLET };
// Main-output elements 0 to 19 of the last output call: the zone-model
// results and the vapour-zone fraction and void fraction the model used.
enum { N_STORED_OUTPUTS = Y_GAMMA_USED + 1 };

// The operating mode after one major step.
//   x_out   states at the last output call
//   dx      derivatives of the last derivative call
//   x_live  the live states: entering the three-zone mode, L3 is raised to
//           Lmin (and reset set to 1.0) when it is not longer; entering the
//           two-zone mode, L1 and gamma take the values the output model
//           used (y[Y_L1_USED] where it fits the tube, y[Y_GAMMA_USED])
//   inlet   refrigerant inlet stored by the previous update
//   y       main-output elements 0-19 of the last output call
//   reset   the L3 reset request (1.0 pending), in and out
// Modes that truncate to neither 1 nor 2 give MODE_DEAD.
double condenser_next_mode(const double x_out[N_CONDENSER_STATES], const double dx[N_CONDENSER_STATES],
                           double x_live[N_CONDENSER_STATES], const double inlet[N_STORED_INLET],
                           const double y[N_STORED_OUTPUTS], double mode, double &reset,
                           const CondenserParameters &p, PropertyFunction props);
