// A table of the searches' answers, to show that a change to the searches
// leaves every answer the same to the last bit: run it before and after,
// and compare the two tables with cmp.
//
//   build/bench/search_sameness LIBRARY > table.txt
//
// LIBRARY is the property library to call (plain CoolProp, as the unit
// tests use, or the fast library of Kelvarn_files/). Each line is one case:
// its name and its answers with 17 significant digits.
//
//   - the area search, over a table of targets and both exchanger types;
//   - the Compressor's outputs over demands, guesses and conductances, and
//     its search on an ideal gas where the secant closes in on a step;
//   - the Evaporator's eleven outputs and the solver that settled them over
//     the grid of a 25-plate exchanger (both types, water and a glycol, the
//     grid of the unit tests and the benchmark's), the zone-code points of
//     a 20-plate one, and the points where every attempt fails.
#include <cmath>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "compressor_model.h"
#include "effectiveness.h"
#include "evaporator_geometry.h"
#include "evaporator_model.h"
#include "plate_exchanger.hpp"

namespace {

void row(const std::string &name, std::initializer_list<double> values)
{
    std::printf("%s:", name.c_str());
    for (double v : values) std::printf(" %.17g", v);
    std::printf("\n");
}

std::string label(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string label(const char *format, ...)
{
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

void area_searches()
{
    for (const char *type : {"PLATE_1_1_CU_1", "CRO_UNMIX_MIX_1"})
        for (double Q : {1.0, 500.0, 2000.0, 3500.0, 3990.0, 3994.15, 3994.18979, 3999.0, 4100.0, -5.0})
            row(label("area %s Q %g", type, Q),
                {zone_area_fraction(0.9, Q, 5000, 0.1, 4000, 0.005, phase_change_cp(), 283, 273, 1.0, type)});
}

// Ideal gas with a density step at 300 kPa (no pressure meets 7.5 g/s).
double stepped_gas(const char *out, const char *, double P, const char *, double, const char *)
{
    if (std::strcmp(out, "D") == 0) return P < 300000.0 ? 10.0 : 20.0;
    if (std::strcmp(out, "O") == 0) return 700.0;
    if (std::strcmp(out, "C") == 0) return 1000.0;
    return NAN;
}

void compressor_cases(PropertyFunction props)
{
    for (double UA : {0.0, 1.5})
        for (double guess : {200000.0, 290000.0, 400000.0})
            for (double m : {0.002, 0.004, 0.005, 0.006, 0.0065, 0.007, 0.008, 0.012, 0.0}) {
                const CompressorParameters p = {60, 1.4, 0.04, 1e-5, UA};
                const CompressorOutputs o = compressor_outputs(p, {50, 1016600, m, 403100, 298.15}, guess, "R134a", props);
                row(label("compressor UA %g guess %g m %g", UA, guess, m), {o.Ps, o.h_dis, o.W});
            }
    row("compressor stepped gas", {solve_suction_pressure(302500.0, 0.0075, 1016600, 403100, 50, 1e-5, 0.0, "x",
                                                          stepped_gas)});
}

using kvbench::Exchanger;

void evaporator_case(PropertyFunction props, const std::string &name, const Exchanger &x, const EvaporatorInputs &in,
                     const char *secondary, double h_memory = 400000)
{
    const EvaporatorCase c = prepare_evaporator(in, x.area, "R134a", secondary, x.evap, props);
    EvaporatorReport r;
    const EvaporatorOutputs o = evaporator_outputs(c, h_memory, &r);
    row(name, {o.h_l, o.h_v, o.T_dew, o.f_tp, o.Q_tp, o.Q_sh, o.T_mid, o.T_so, o.zone, o.h_out, o.dT_sh,
               static_cast<double>(r.path), static_cast<double>(r.attempt)});
}

void evaporator_cases(PropertyFunction props)
{
    for (const char *type : {"PLATE_1_1_CU_1", "CRO_UNMIX_MIX_1"})
        for (const char *secondary : {"Water", "INCOMP::MEG-30%"}) {
            const Exchanger x(25, type);
            for (double T_si : {280.0, 285.0, 287.0, 290.0, 295.0})
                for (double m_s : {0.05, 0.1, 0.5})
                    for (double m_r : {0.003, 0.006, 0.01})
                        evaporator_case(props, label("evaporator 25 %s %s T_si %g m_s %g m_r %g", type, secondary, T_si, m_s, m_r),
                                        x, {250000, m_r, 290000, T_si, m_s, 200000}, secondary);
        }
    const Exchanger x(20, "PLATE_1_1_CU_1");
    const double h_v = props("H", "P", 290000, "Q", 1.0, "R134a");
    struct Point {
        const char *what;
        double h_in, T_si;
    };
    const Point points[] = {{"glycol too cold to evaporate it all", 250000, 274.0},
                            {"superheated outlet", 250000, 285.0},
                            {"vapour at the inlet", 400500, 290.0},
                            {"saturated vapour at the inlet", h_v, 290.0},
                            {"glycol colder than the refrigerant", 250000, 268.0},
                            {"glycol at 1.7 degC", 249700, 274.9},
                            {"glycol at 20 degC", 249700, 293.15}};
    for (const Point &p : points)
        evaporator_case(props, label("evaporator 20 %s", p.what), x, {p.h_in, 0.006, 290000, p.T_si, 0.1, 200000},
                        "INCOMP::MEG-30%", 404000);
    evaporator_case(props, "evaporator 20 Glicol_propio", x, {249700, 0.006, 292800, 280.0, 0.1, 200000},
                    "Glicol_propio");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: search_sameness LIBRARY\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "search_sameness: cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    const auto props = reinterpret_cast<PropertyFunction>(dlsym(lib, "PropsSI"));
    if (!props) {
        std::fprintf(stderr, "search_sameness: %s has no PropsSI\n", argv[1]);
        return 2;
    }
    area_searches();
    compressor_cases(props);
    evaporator_cases(props);
    return 0;
}
