/*
 * Computes valve flow from the pressure drop; equal pressures give zero.
 */
#include "throttle_model.h"

#include <cmath>

double throttle_mass_flow(double opening, double C_eev, double p_in, double p_out, double rho_in)
{
    return (opening * C_eev) * std::sqrt((2.0 * rho_in) * (p_in - p_out));
}
