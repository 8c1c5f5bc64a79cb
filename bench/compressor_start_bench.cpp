// The Compressor's search started where the last call ended, against the
// search from the fixed guess, over a grid of operating points.
//
//   build/bench/compressor_start_bench [LIBRARY]
//
// For every discharge pressure, suction enthalpy and speed of the grid, the
// demand drifts through a sequence of calls as a run of the cycle sees it
// (steps of 0.1 to 1 % and a step of 10 %), each call started from the
// answer of the one before (as the block does) and, beside it, from the
// fixed guess of 290 kPa (as every call did before). Printed: the largest
// relative mass-flow residual of the answers of either start (the search's
// tolerance is 1e-6), the largest relative difference between the two
// starts' suction pressure, discharge enthalpy and power, failures, and the
// model evaluations (three property calls each) of both. LIBRARY defaults
// to Kelvarn_files/libCoolProp.so.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <initializer_list>

#include "compressor_model.h"

int main(int argc, char **argv)
{
    const char *library = argc > 1 ? argv[1] : "Kelvarn_files/libCoolProp.so";
    void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "compressor_start_bench: cannot load %s: %s\n", library, dlerror());
        return 2;
    }
    const auto props = reinterpret_cast<PropertyFunction>(dlsym(lib, "PropsSI"));
    if (!props) {
        std::fprintf(stderr, "compressor_start_bench: %s has no PropsSI\n", library);
        return 2;
    }
    const CompressorParameters p = {60, 1.4, 0.04, 1e-5, 1.5};
    const double guess = 290000;
    // Relative changes of the demand from one call to the next.
    const double drift[] = {0, 0.001, 0.002, 0.005, 0.01, 0.01, -0.003, -0.001, 0.1, 0.0005, 0, -0.0002, -0.05, 0.001};
    double worst_residual_warm = 0, worst_residual_cold = 0, worst_Ps = 0, worst_h = 0, worst_W = 0;
    long evaluations_warm = 0, evaluations_cold = 0, calls = 0, failed_warm = 0, failed_cold = 0;
    std::printf("%9s %9s %5s %8s | %10s %10s | %9s %9s %9s | %6s %6s\n", "Pd bar", "h_s kJ/kg", "N", "m0 g/s",
                "res warm", "res cold", "dPs/Ps", "dh/h", "dW/W", "ev w", "ev c");
    for (double Pd : {770000.0, 1016600.0, 1300000.0})
        for (double h_s : {398000.0, 403100.0, 415000.0})
            for (double N : {30.0, 50.0, 90.0})
                for (double m0 : {0.003, 0.006, 0.010}) {
                    double start = guess, m = m0 * N / 50.0;
                    double res_w = 0, res_c = 0, dPs = 0, dh = 0, dW = 0;
                    long ev_w = 0, ev_c = 0;
                    for (double d : drift) {
                        m *= 1.0 + d;
                        const CompressorInputs in = {N, Pd, m, h_s, 298.15};
                        SuctionSearchPasses pw, pc;
                        const CompressorOutputs w = compressor_outputs_from(p, in, start, guess, "R134a", props, &pw);
                        const CompressorOutputs c = compressor_outputs(p, in, guess, "R134a", props, &pc);
                        ++calls;
                        ev_w += pw.evaluations;
                        ev_c += pc.evaluations;
                        if (w.Ps == SUCTION_SEARCH_FAILED) ++failed_warm;
                        if (c.Ps == SUCTION_SEARCH_FAILED) ++failed_cold;
                        if (w.Ps != SUCTION_SEARCH_FAILED) {
                            start = w.Ps;
                            res_w = std::max(res_w, std::fabs(mass_flow_residual(w.Ps, m, Pd, h_s, N, p.St, p.c, "R134a", props)));
                        }
                        if (c.Ps != SUCTION_SEARCH_FAILED)
                            res_c = std::max(res_c, std::fabs(mass_flow_residual(c.Ps, m, Pd, h_s, N, p.St, p.c, "R134a", props)));
                        if (w.Ps != SUCTION_SEARCH_FAILED && c.Ps != SUCTION_SEARCH_FAILED) {
                            dPs = std::max(dPs, std::fabs(w.Ps - c.Ps) / c.Ps);
                            dh = std::max(dh, std::fabs(w.h_dis - c.h_dis) / c.h_dis);
                            dW = std::max(dW, std::fabs(w.W - c.W) / c.W);
                        }
                    }
                    std::printf("%9.2f %9.1f %5.0f %8.2f | %10.2e %10.2e | %9.2e %9.2e %9.2e | %6ld %6ld\n", Pd / 1e5,
                                h_s / 1e3, N, 1e3 * m0 * N / 50.0, res_w, res_c, dPs, dh, dW, ev_w, ev_c);
                    worst_residual_warm = std::max(worst_residual_warm, res_w);
                    worst_residual_cold = std::max(worst_residual_cold, res_c);
                    worst_Ps = std::max(worst_Ps, dPs);
                    worst_h = std::max(worst_h, dh);
                    worst_W = std::max(worst_W, dW);
                    evaluations_warm += ev_w;
                    evaluations_cold += ev_c;
                }
    std::printf("\n%ld calls: largest mass-flow residual %.2e started from the last answer, %.2e from the guess "
                "(tolerance 1e-6);\n  largest difference between the two: suction pressure %.2e, discharge enthalpy "
                "%.2e, power %.2e (relative);\n  failed searches %ld and %ld; model evaluations %.1f and %.1f per call\n",
                calls, worst_residual_warm, worst_residual_cold, worst_Ps, worst_h, worst_W, failed_warm, failed_cold,
                static_cast<double>(evaluations_warm) / calls, static_cast<double>(evaluations_cold) / calls);
    return 0;
}
