// Expansion valve as an orifice:
//
//   m = (opening * C_eev) * sqrt(2 * rho_in * (p_in - p_out))
//
// with rho_in the refrigerant density at the inlet state (p_in, h_in).
// Units: C_eev in m2 (effective flow area at opening 1), pressures in Pa,
// density in kg/m3, mass flow in kg/s. A reverse pressure difference gives
// the square root of a negative number: NaN, not reverse flow.
#pragma once

#include "property_function.h"

double throttle_mass_flow(double opening, double C_eev, double p_in, double p_out, double rho_in);
