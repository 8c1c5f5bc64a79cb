// Condenser: property calls, wall time and vapour-zone solver passes of one
// output call.
//
//   build/bench/condenser_bench [--repeat N]
//
// 1. The two examples (examples/condenser.json, air-cooled cross-flow coil;
//    examples/condenser_water.json, water-cooled plate pack) run in-process
//    through the host from a scratch folder whose Kelvarn_files/libCoolProp.so
//    is the property counter (forwarding to the build's property library);
//    their property calls include those of the derivative calls
//    (build/bench/condenser_dynamics_bench takes those apart).
// 2. One output call as mdlOutputs makes it (in the three-zone mode the
//    vapour-zone solver, then the zone model) in each mode and exchanger type
//    at the examples' conditions, under the counter: property calls by kind
//    and the solver's passes.
// 3. The same output calls with plain CoolProp and with the fast property
//    library, side by side in one run: the median wall time of N calls each
//    (10 by default), and whether both libraries give the same outputs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "condenser_model.h"
#include "model.hpp"
#include "plugin.hpp"
#include "property_counts.hpp"
#include "recorder.hpp"
#include "simulation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

PropertyFunction library_props(const char *path)
{
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
    auto f = reinterpret_cast<PropertyFunction>(dlsym(lib, "PropsSI"));
    if (!f) throw std::runtime_error(std::string(path) + " has no PropsSI");
    return f;
}

void print_counts(const std::map<std::string, kvbench::Calls> &counts, double per)
{
    for (const auto &[key, c] : counts)
        std::printf("    %-12s %8.1f calls  %9.1f us each\n", key.c_str(), static_cast<double>(c.count) / per,
                    1e6 * c.seconds / static_cast<double>(c.count));
}

void run_example(const char *file)
{
    const kv::Model model = kv::load_model(std::string(KELVARN_SOURCE_DIR "/examples/") + file);
    kv::PluginLoader plugins({KELVARN_BUILD_DIR "/plugins"});
    kv::Simulation sim(model, plugins);
    kv::Recorder recorder("/dev/null", sim.diagram().recorded(model));
    kvbench::property_counts(true);
    const auto t0 = Clock::now();
    const kv::RunStats st = sim.run(recorder);
    const double wall = seconds_since(t0);
    auto counts = kvbench::property_counts(true);
    counts.erase("Tmin(-,-)"); // the fluid checks at initialisation
    const kv::Block *b = sim.diagram().find("condenser");
    const double outputs = static_cast<double>(b->calls.outputs);
    const kvbench::Calls all = kvbench::total(counts);
    std::printf("\n%s (examples/%s): %zu major steps, %.0f output and %zu derivative calls of the Condenser, "
                "%.3f s wall time\n",
                model.name.c_str(), file, st.major_steps, outputs, b->calls.derivatives, wall);
    std::printf("  per output call, with the derivative calls' share: %.1f property calls, %.2f ms (%.2f ms in "
                "the property function)\n",
                static_cast<double>(all.count) / outputs, 1e3 * wall / outputs, 1e3 * all.seconds / outputs);
    print_counts(counts, outputs);
}

// The examples' exchangers and states (examples/condenser.json and
// examples/condenser_water.json).
struct Case {
    const char *what;
    CondenserParameters p;
    double x[N_CONDENSER_STATES];
    RefrigerantInlet r;
    SecondaryInlet s;
    double mode;
};

CondenserParameters exchanger(bool air)
{
    CondenserParameters p;
    p.N_pasos = air ? 4 : 2;
    p.N_tubos = air ? 4 : 10;
    p.L_tubos = air ? 0.7 : 0.3;
    p.D_tubos = air ? 0.008 : 0.005;
    p.alfa1 = air ? 200 : 500;
    p.alfa2 = air ? 600 : 1850;
    p.alfa3 = air ? 300 : 1500;
    std::strcpy(p.tipo_intercambiador, air ? "CRO_UNMIX_MIX_1" : "PLATE_1_1_CU_1");
    std::strcpy(p.refrigerant, "R134a");
    std::strcpy(p.secondary, air ? "Air" : "Water");
    condenser_geometry(p);
    return p;
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    const RefrigerantInlet r = {0.006, 446300, 1016600};
    for (bool air : {true, false})
        for (double mode : {1.0, 2.0}) {
            Case c{};
            c.what = air ? (mode == 1 ? "cross-flow, three zones" : "cross-flow, two zones")
                         : (mode == 1 ? "counterflow, three zones" : "counterflow, two zones");
            c.p = exchanger(air);
            const double L1 = air ? 0.155 : 0.185, h3 = air ? 249500 : 249100, L3 = air ? 0.07 : 0.04;
            // Two zones: a void fraction above the completely condensing
            // zone's, so that a two-phase mixture leaves.
            const double gamma = mode == 1 ? 0.911 : 0.95;
            const double x[N_CONDENSER_STATES] = {L1, 1011600, h3, L3, gamma};
            std::copy(x, x + N_CONDENSER_STATES, c.x);
            c.r = r;
            c.s = air ? SecondaryInlet{303.15, 0.3, 101325} : SecondaryInlet{303.15, 0.056, 200000};
            c.mode = mode;
            out.push_back(c);
        }
    return out;
}

// One output call as mdlOutputs makes it; the main output's elements 0-20.
struct OutputCall {
    double y[N_CONDENSER_OUTPUTS];
    SearchTrace trace;
};
OutputCall output_call(const Case &c, PropertyFunction props)
{
    OutputCall o{};
    double results[N_ZONE_RESULTS];
    const double L1 = condenser_mode(c.mode) == MODE_THREE_ZONE
                          ? solve_vapour_zone_length(c.x[X_L1], c.x, c.r, c.s, c.p, props, &o.trace)
                          : c.x[X_L1];
    condenser_zone_model(L1, c.x, c.r, c.s, c.mode, c.p, props, results);
    std::copy(results, results + 18, o.y);
    o.y[Y_L1_USED] = L1;
    o.y[Y_GAMMA_USED] = condenser_mode(c.mode) == MODE_THREE_ZONE ? results[Y_GAMMA_FULL] : c.x[X_GAMMA];
    o.y[Y_P_OUT] = results[ZONE_P_OUT];
    return o;
}

double median_seconds(const Case &c, PropertyFunction props, int repeat)
{
    std::vector<double> t;
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = Clock::now();
        output_call(c, props);
        t.push_back(seconds_since(t0));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

bool same_outputs(const OutputCall &a, const OutputCall &b)
{
    for (int i = 0; i < N_CONDENSER_OUTPUTS; ++i)
        if (std::memcmp(&a.y[i], &b.y[i], sizeof(double)) != 0) return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int repeat = 10;
    if (argc == 3 && std::strcmp(argv[1], "--repeat") == 0 && std::atoi(argv[2]) > 0) {
        repeat = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: condenser_bench [--repeat N]\n");
        return 2;
    }
    try {
        kvbench::enter_counting_folder(std::filesystem::path(KELVARN_BUILD_DIR) / "bench" / "condenser_scratch");
        std::printf("property calls go through the counter to %s\n", KELVARN_FILES_DIR "/libCoolProp.so");
        const PropertyFunction counted = library_props("Kelvarn_files/libCoolProp.so");

        run_example("condenser.json");
        run_example("condenser_water.json");

        std::printf("\nOne output call at the examples' conditions (6 g/s of R134a at 446.3 kJ/kg and 10.166 bar, "
                    "mean pressure 10.116 bar; air 0.3 kg/s or water 0.056 kg/s at 30 degC):\n");
        const std::vector<Case> all = cases();
        for (const Case &c : all) {
            kvbench::property_counts(true);
            const OutputCall o = output_call(c, counted);
            const auto counts = kvbench::property_counts(true);
            std::printf("\n  %s: %lld property calls", c.what, kvbench::total(counts).count);
            if (condenser_mode(c.mode) == MODE_THREE_ZONE)
                std::printf(", vapour-zone solver %d passes (%ld heat-flow evaluations), L1 = %.6f, error %.2g",
                            o.trace.passes, o.trace.evaluations, o.y[Y_L1_USED], o.trace.residual);
            std::printf("\n");
            print_counts(counts, 1.0);
        }

        std::printf("\nVapour-zone solver passes against its start value (the state L1), three zones:\n");
        for (const Case &c : all) {
            if (condenser_mode(c.mode) != MODE_THREE_ZONE) continue;
            std::printf("  %-26s", c.what);
            for (double start : {0.02, 0.1, 0.155, 0.185, 0.3, 0.5, 0.9}) {
                SearchTrace t;
                solve_vapour_zone_length(start, c.x, c.r, c.s, c.p, counted, &t);
                std::printf("  %.3f: %3d%s", start, t.passes, t.failed ? " (failed)" : "");
            }
            std::printf("\n");
        }

#if defined(KELVARN_PLAIN_COOLPROP) && defined(KELVARN_FAST_PROPS)
        const PropertyFunction plain = library_props(KELVARN_PLAIN_COOLPROP);
        const PropertyFunction fast = library_props(KELVARN_FAST_PROPS);
        std::printf("\nWall time of one output call, median of %d, plain CoolProp against the fast library "
                    "(%s, %s):\n",
                    repeat, KELVARN_PLAIN_COOLPROP, KELVARN_FAST_PROPS);
        output_call(all.front(), plain); // first calls load the fluid data
        output_call(all.front(), fast);
        for (const Case &c : all) {
            const double t_plain = median_seconds(c, plain, repeat);
            const double t_fast = median_seconds(c, fast, repeat);
            const bool same = same_outputs(output_call(c, plain), output_call(c, fast));
            std::printf("  %-26s plain %8.2f ms   fast %8.3f ms   %6.0fx   outputs %s\n", c.what, 1e3 * t_plain,
                        1e3 * t_fast, t_plain / t_fast, same ? "bit for bit the same" : "DIFFER");
        }
#else
        std::printf("\n(the fast property library is not built: no side-by-side timing)\n");
#endif
    } catch (const std::exception &e) {
        std::fprintf(stderr, "condenser_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
