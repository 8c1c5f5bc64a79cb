// Tube condenser as a moving-boundary model: the refrigerant path is divided
// into a vapour zone (desuperheating, length fraction L1), a two-phase zone
// (condensing, U = 1 - L1 - L3) and a liquid zone (subcooling, L3). A
// secondary fluid (air or water) takes the heat.
//
// Pressure falls linearly along the tube; P is the mean of inlet and outlet:
//   P_out = 2 P - P_in
//   P1    = P_in - L1 (P_in - P_out)     end of the vapour zone
//   P3    = P_out + L3 (P_in - P_out)    start of the liquid zone
//
// Operating modes (a double, read by truncation toward zero):
//   1  three zones: subcooled liquid leaves at h3; L1 is found at every
//      output call from the vapour zone's heat balance, not integrated
//   2  two zones: a two-phase mixture leaves; L3 keeps its value
//
// Two-phase zone: mean void fraction gamma, Thom's correlation
//   gamma = 1 / (1 + ((1 - x) / x) S),  S = (rho_v / rho_l)^0.89 (mu_l / mu_v)^0.18
//
// Units: Pa, J/kg, K, kg/s, W, m, m2, m3; specific heats J/(kg K);
// coefficients W/(m2 K).
//
// This header knows nothing of the host: every routine is a plain function
// of doubles, the block's parameter record and the property function.
#pragma once

#include <cmath>

#include "property_function.h"
#include "search.h"

// Parameters of one Condenser block, read at initialisation (per block).
struct CondenserParameters {
    // dialog parameter 0: geometry and heat transfer
    double N_pasos = 0.0; // tube passes
    double N_tubos = 0.0; // tubes per pass
    double L_tubos = 0.0; // tube length, m
    double D_tubos = 0.0; // tube inner diameter, m
    double kperd = 0.0;   // read, not used
    double alfa1 = 0.0;   // vapour zone, W/(m2 K)
    double alfa2 = 0.0;   // two-phase zone, W/(m2 K)
    double alfa3 = 0.0;   // liquid zone, W/(m2 K)
    char tipo_intercambiador[NAME_BUFFER_SIZE] = {};
    // dialog parameters 1 and 2
    char refrigerant[NAME_BUFFER_SIZE] = {};
    char secondary[NAME_BUFFER_SIZE] = {};
    // dialog parameter 4: switching and dynamics
    double Lmin = 0.0;       // smallest liquid-zone fraction
    double Lmin_gamma = 0.0; // threshold of the two- to three-zone test
    double Kh = 0.0;         // relaxation rate of h3 in the two-zone mode, 1/s
    double Kgamma = 0.0;     // read, not used
    // derived
    double A = 0.0; // heat-transfer area, m2
    double V = 0.0; // internal volume, m3
};

// pi as the geometry takes it.
constexpr double CONDENSER_PI = 3.14159265359;

// A = pi N_pasos N_tubos D_tubos L_tubos and V = (D_tubos / 4) A, into p.
void condenser_geometry(CondenserParameters &p);

// Continuous states, in order.
enum CondenserState { X_L1 = 0, X_P, X_H3, X_L3, X_GAMMA, N_CONDENSER_STATES };

// Operating modes.
enum CondenserMode { MODE_DEAD = 0, MODE_THREE_ZONE = 1, MODE_TWO_ZONE = 2 };

// The mode a stored double selects: truncated toward zero; anything but 1
// or 2 (NaN included) selects no model.
inline CondenserMode condenser_mode(double mode)
{
    const double m = std::trunc(mode);
    return m == 1.0 ? MODE_THREE_ZONE : m == 2.0 ? MODE_TWO_ZONE : MODE_DEAD;
}

// Input port 0 (refrigerant) and 1 (secondary fluid).
enum RefrigerantInput { U_M_IN = 0, U_M_OUT, U_H_IN, U_P_IN, N_REFRIGERANT_INPUTS };
enum SecondaryInput { U_T_SI = 0, U_M_S, U_P_S, N_SECONDARY_INPUTS };

// Elements of the main output (port 0).
enum CondenserOutput {
    Y_H_OUT = 0,  // refrigerant outlet enthalpy, J/kg
    Y_T_OUT,      // refrigerant outlet temperature, K
    Y_SUBCOOLING, // K
    Y_Q_REF,      // heat given up by the refrigerant m_r (h_in - h_out), W
    Y_T_SO,       // secondary outlet temperature, K
    Y_GAMMA_FULL, // void fraction of a completely condensing two-phase zone
    Y_T6,         // secondary temperatures behind the zones, K
    Y_T7,
    Y_T8,
    Y_H_M1,       // mean enthalpy of the vapour zone, J/kg
    Y_H_M3,       // three zones: mean liquid-zone enthalpy; two: h_l(P_out), J/kg
    Y_U,          // two-phase-zone fraction
    Y_Q1,         // zone heat flows, secondary side, W
    Y_Q2,
    Y_Q3,
    Y_Q1R,        // refrigerant heat down to saturated vapour, W
    Y_Q2R,        // refrigerant heat in the two-phase zone, W
    Y_UNUSED,     // carries no quantity (0.0)
    Y_L1_USED,    // vapour-zone fraction used by the zone model
    Y_GAMMA_USED, // void fraction used
    Y_P_OUT,      // outlet pressure, Pa
    N_CONDENSER_OUTPUTS
};

// Results of the zone model: elements 0-17 of the main output, and the
// outlet pressure at index ZONE_P_OUT.
enum { ZONE_P_OUT = 18, N_ZONE_RESULTS = 19 };

struct RefrigerantInlet {
    double m_r;  // mean mass flow, kg/s
    double h_in; // J/kg
    double P_in; // Pa
};
struct SecondaryInlet {
    double T_si; // K
    double m_s;  // kg/s
    double P_s;  // Pa
};

// --- Two-phase property functions --------------------------------------

// Vapour quality at (p, h), clipped: 1 at or above h_v, 0 at or below h_l.
double quality_from_enthalpy(double p, double h, const char *fluid, PropertyFunction props);
// Void fraction of quality x at p (Thom).
double void_fraction_from_quality(double p, double x, const char *fluid, PropertyFunction props);
// Quality of void fraction gamma at p (the inverse).
double quality_from_void_fraction(double p, double gamma, const char *fluid, PropertyFunction props);
// The same two from Thom's property ratio S = (rho_v / rho_l)^0.89
// (mu_l / mu_v)^0.18 of the saturation properties at p, for a caller that
// holds them: the functions above are these with S asked afresh.
double thom_property_ratio(double rho_l, double rho_v, double mu_l, double mu_v);
double void_fraction_of_quality(double x, double S);
double quality_of_void_fraction(double gamma, double S);

// Exact partials of the two-phase mean density
//   rho = 1 / ((1 - X) / rho_l + X / rho_v),  X = gamma S / (gamma S + 1 - gamma)
struct DensityPartials {
    double d_rho_l, d_rho_v, d_mu_l, d_mu_v, d_gamma;
};
// and of the mean enthalpy h = (1 - X) h_l + X h_v.
struct EnthalpyPartials {
    double d_rho_l, d_rho_v, d_mu_l, d_mu_v, d_h_l, d_h_v, d_gamma;
};
void mean_density_partials(DensityPartials &out, double gamma, double rho_l, double rho_v, double mu_l,
                           double mu_v);
void mean_enthalpy_partials(EnthalpyPartials &out, double gamma, double rho_l, double rho_v, double mu_l,
                            double mu_v, double h_l, double h_v);

// --- Outputs --------------------------------------------------------------

// Vapour-zone length fraction at which the secondary side takes from the
// vapour zone what the refrigerant gives up down to saturated vapour at P1,
// the secondary side in the arrangement of the outputs (cross-flow: the
// zone's share of the flow at T_si; counterflow: the whole flow after the
// liquid and the two-phase zone);
// false position from [0.01, L1_start], the target evaluated afresh at the
// upper end in every pass, until |(Q_need - Q_x) / Q_x|, rounded to single
// precision, is below 1e-6. -1 (SEARCH_FAILED) when it gives up: the
// 1000th pass (even one that meets the tolerance), or an error that is not
// a number. The result is not confined to [0, 1].
// The search is the shared false position whose target moves with the
// upper end (search.h); `trace`, when given, receives its passes and the
// last relative error.
double solve_vapour_zone_length(double L1_start, const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                                const SecondaryInlet &s, const CondenserParameters &p, PropertyFunction props,
                                SearchTrace *trace = nullptr);

// Zone model at vapour-zone fraction L1 (the states' own L1 is not read).
// Fills results[0..18] (index Y_UNUSED gets 0.0); false, writing nothing,
// when the mode truncates to neither 1 nor 2.
bool condenser_zone_model(double L1, const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                          const SecondaryInlet &s, double mode, const CondenserParameters &p, PropertyFunction props,
                          double results[N_ZONE_RESULTS]);

// A vapour-zone length fraction leaves the zones a layout when it lies in
// [0, 1 - L3]; a failed solver (-1) or a fraction outside gives zones of
// negative length, whose heat flows are no results.
bool vapour_zone_length_fits(double L1, double L3);
// Sets to NaN the zone-model results computed from the vapour-zone length:
// elements 4, 7, 9, 11, 12, 13, 15, 16, and 6 (cross-flow: the vapour
// zone's share) or 8 (counterflow: the outlet).
void withhold_vapour_zone_results(double results[N_ZONE_RESULTS], const char *type);
