// The plate evaporator of the benchmarks: the examples' plates (F1 10 mm,
// C 72 mm, D 260 mm, F 4 mm, G 46 mm), alfa1 1500 and alfa2 300 W/(m2 K),
// a given number of plates and exchanger type.
#pragma once

#include <cstdio>

#include "evaporator_geometry.h"
#include "evaporator_model.h"

namespace kvbench {

struct Exchanger {
    double alfa1 = 1500, alfa2 = 300;
    EvapRecord evap;
    double area;
    Exchanger(double plates, const char *type)
    {
        evap.alfa1 = &alfa1;
        evap.alfa2 = &alfa2;
        std::snprintf(evap.tipo_intercambiador, sizeof evap.tipo_intercambiador, "%s", type);
        area = plate_geometry(plates, 0.01, 0.072, 0.26, 0.004, 0.046, 1.2, 0.05, 8000).area;
    }
    Exchanger(const Exchanger &) = delete; // evap points into this object
    Exchanger &operator=(const Exchanger &) = delete;
};

} // namespace kvbench
