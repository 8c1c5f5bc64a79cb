// Positive-displacement compressor: the suction pressure at which the
// volumetric model delivers a demanded mass flow, and from it the discharge
// state and the power.
//
//   mass flow  m(Ps) = (St - c St ((Pd / Ps)^(cv / cp) - 1)) N rho(Ps, h_s)
//              (swept volume flow St N, volumetric efficiency with clearance
//              ratio c, suction density rho; cv, cp of saturated vapour at Ps)
//   residual   r(Ps) = (m_target - m(Ps)) / m_target
//   power      W = a + b m (h_is - h_s),  h_is = h(Pd, s(Ps, h_s))
//   discharge  T_dis = T_sat(Pd) + (h_is - h_v(Pd)) / cp_v(Pd)
//              h_dis = h_s + (W - UA_vsc (T_dis - T_amb)) / m
//
// Units: Pa, J/kg, kg/s, rev/s, m3 per revolution, W, K, W/K.
#pragma once

#include "property_function.h"

// Failure value of the suction-pressure searches.
constexpr double SUCTION_SEARCH_FAILED = -1.0;

// Passes of one suction-pressure search, for diagnostics.
struct SuctionSearchPasses {
    int bracket = 0;         // passes of the stepping walk (its count starts at 1)
    bool bracket_failed = false;
    int secant = 0;          // secant passes
    long evaluations = 0;    // evaluations of the mass-flow model
};

// Mass flow (kg/s) the compressor delivers at suction pressure Ps.
double compressor_mass_flow(double Ps, double Pd, double h, double N, double St, double c, const char *fluid,
                            PropertyFunction props);

// (m - compressor_mass_flow) / m.
double mass_flow_residual(double Ps, double m, double Pd, double h, double N, double St, double c, const char *fluid,
                          PropertyFunction props);

// From the guess x0, steps of 1000 Pa until the residual reaches or crosses
// zero; the point reached, or SUCTION_SEARCH_FAILED at the 100th pass.
double bracket_suction_pressure(double x0, double m, double Pd, double h, double N, double St, double c,
                                const char *fluid, PropertyFunction props, SuctionSearchPasses *passes = nullptr);

// Secant search between x0 and the walk's point (0.9 x0 when the walk
// fails) until |residual| < 1e-6. SUCTION_SEARCH_FAILED at the 1000th pass,
// on a residual that is not a number, and for a demand m that is not above
// zero (the residual is relative to it: no search is made).
double solve_suction_pressure(double x0, double m, double Pd, double h, double N, double St, double c,
                              const char *fluid, PropertyFunction props, SuctionSearchPasses *passes = nullptr);

struct CompressorParameters {
    double a;      // constant term of the power, W
    double b;      // factor on the isentropic power, -
    double c;      // clearance ratio, -
    double St;     // swept volume, m3 per revolution
    double UA_vsc; // heat-loss conductance to the surroundings, W/K
};

struct CompressorInputs {
    double N;     // speed, rev/s
    double Pd;    // discharge pressure, Pa
    double m;     // demanded mass flow, kg/s
    double h_s;   // suction enthalpy, J/kg
    double T_amb; // temperature of the surroundings, K
};

struct CompressorOutputs {
    double Ps;    // suction pressure, Pa (SUCTION_SEARCH_FAILED when the search fails)
    double h_dis; // discharge enthalpy, J/kg
    double W;     // power, W
};

// One output call from the fixed starting guess Ps0. A demand that is not
// above zero gives Ps = SUCTION_SEARCH_FAILED and NaN enthalpy and power,
// with no property call.
CompressorOutputs compressor_outputs(const CompressorParameters &p, const CompressorInputs &in, double Ps0,
                                     const char *fluid, PropertyFunction props, SuctionSearchPasses *passes = nullptr);

// One output call whose search starts from Ps_start (the block passes the
// answer of its last call) and, when that search fails, once more from the
// fixed guess Ps0 (both passes counted in `passes`). With Ps_start equal to
// Ps0 it is compressor_outputs, to the last bit.
CompressorOutputs compressor_outputs_from(const CompressorParameters &p, const CompressorInputs &in, double Ps_start,
                                          double Ps0, const char *fluid, PropertyFunction props,
                                          SuctionSearchPasses *passes = nullptr);
