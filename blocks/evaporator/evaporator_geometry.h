// Plate geometry of the brazed-plate evaporator.
//
// With NP plates, dimensions F1, C, D, F, G (m), exchanger mass Wx and plate
// mass Wp (kg) and material density rho (kg/m3):
//
//   n   = NP - 1                   channels between the plates
//   n_c = ceil(n / 2)              channels of one fluid (the larger half)
//   A_p = (C - 2 F1) (D + 2 F1)    heat-transfer area of one plate (m2)
//   K   = pi (2 F1)^2              circle term (m2)
//   B   = (C + 2 F1) (D + 2 F1)    (m2)
//   V_g = (G + F) (B - K)          gross volume (m3)
//   V_m = (NP Wp + Wx) / rho       metal volume (m3)
//   V_f = V_g - V_m - 4 F K        free volume (m3)
//   S   = B - 2 D F1               face area of one channel (m2)
//
//   gap    = V_f / S / n           mean channel gap (m)
//   area   = A_p (NP - 2)          heat-transfer area of the exchanger (m2)
//   volume = n_c gap A_p           volume of the channels of one fluid (m3)
//
// No checks: NP = 1 leaves no channel and a gap that is not finite.
#pragma once

struct PlateGeometry {
    double gap;    // m
    double area;   // m2
    double volume; // m3
};

PlateGeometry plate_geometry(double NP, double F1, double C, double D, double F, double G, double Wx, double Wp,
                             double rho);

// Channels between NP plates, and those of one fluid.
double channel_count(double NP);
double channels_per_fluid(double NP);
// Heat-transfer area of one plate (m2).
double plate_area(double F1, double C, double D);
