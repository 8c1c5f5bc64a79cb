/*
 * Finds the mean channel gap from a volume balance, gross volume less metal spread over the
 * channels, then scales it to one fluid's channel volume.
 */
#include "evaporator_geometry.h"

#include <cmath>

namespace {
constexpr double PI = 3.14159265359;
}

double channel_count(double NP) { return NP - 1.0; }

// Rounds up for an odd count: 10 plates give 9 channels, 5 for one fluid.
double channels_per_fluid(double NP) { return std::ceil(channel_count(NP) / 2.0); }

double plate_area(double F1, double C, double D) { return (C - 2.0 * F1) * (D + 2.0 * F1); }

PlateGeometry plate_geometry(double NP, double F1, double C, double D, double F, double G, double Wx, double Wp,
                             double rho)
{
    const double n = channel_count(NP);
    const double n_c = channels_per_fluid(NP);
    const double A_p = plate_area(F1, C, D);
    const double K = PI * std::pow(2.0 * F1, 2.0);
    const double B = (C + 2.0 * F1) * (D + 2.0 * F1);
    const double V_g = (G + F) * (B - K);
    const double V_m = (NP * Wp + Wx) / rho;
    const double V_f = V_g - V_m - 4.0 * F * K;
    const double S = B - 2.0 * D * F1;

    PlateGeometry g;
    g.gap = V_f / S / n;
    // With A_p positive, two plates give zero, which mdlInitializeConditions rejects with a block
    // error.
    g.area = A_p * (NP - 2.0);
    g.volume = n_c * (g.gap * A_p);
    return g;
}
