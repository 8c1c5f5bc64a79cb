// Compressor and Evaporator: property calls, solver passes and wall time per
// output call.
//
//   build/bench/compressor_evaporator_bench [--quick | --all-grids]
//
// 1. The two examples run in-process through the host, from a scratch
//    folder whose Kelvarn_files/libCoolProp.so is the property counter
//    (forwarding to the build's property library).
// 2. The blocks' model routines, called as mdlOutputs calls them, at the
//    examples' conditions: passes of each search and calls by kind.
//    The low-pressure side (examples/low_side.json) runs too, and its
//    Evaporator output calls are replayed from the run's own record: the
//    property calls of each, and how many of them were distinct.
// 3. The Evaporator where all ten outlet-enthalpy attempts fail: once where
//    the zone-share search then solves it, once where nothing can (glycol
//    colder than the refrigerant: the stored outlet is kept).
// 4. A grid of operating points of a 25-plate evaporator: how many the
//    attempts solved, how many needed the zone-share searches. --quick skips
//    it; --all-grids runs both exchanger types with water and a glycol.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "compressor_model.h"
#include "evaporator_geometry.h"
#include "evaporator_model.h"
#include "plate_exchanger.hpp"
#include "model.hpp"
#include "plugin.hpp"
#include "property_counts.hpp"
#include "recorder.hpp"
#include "simulation.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time as a double in seconds; the steady clock never runs backwards, so a change of
// the system time cannot distort a measurement.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The divisor per applies to the counts alone, while the time is the mean of one property call.
// With per = 100, a kind called 300 times in 0.03 s in total prints as 3.0 calls and 100 us each.
void print_counts(const std::map<std::string, kvbench::Calls> &counts, double per)
{
    for (const auto &[key, c] : counts)
        std::printf("    %-12s %12.1f calls  %9.1f us each\n", key.c_str(), static_cast<double>(c.count) / per,
                    1e6 * c.seconds / static_cast<double>(c.count));
}

// The counter's PropsSI, for calling the model routines directly.
PropertyFunction counted_props()
{
    // The path is relative, so the process must already stand in the counting folder; main enters
    // it before calling this. The handle stays open because the returned pointer is used until the
    // program ends.
    void *lib = dlopen("Kelvarn_files/libCoolProp.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(std::string("cannot load the property counter: ") + dlerror());
    auto f = reinterpret_cast<PropertyFunction>(dlsym(lib, "PropsSI"));
    if (!f) throw std::runtime_error("the property counter has no PropsSI");
    return f;
}

// Runs one example from start to end and divides the totals by its major steps. Where block names
// several blocks, as for low_side.json, the figures are for those blocks together, not for one of
// them.
void run_example(const char *file, const char *block)
{
    const kv::Model model = kv::load_model(std::string(KELVARN_SOURCE_DIR "/examples/") + file);
    // Locals are destroyed in reverse order, so the loader declared here outlives the simulation
    // built from its plug-ins.
    kv::PluginLoader plugins({KELVARN_BUILD_DIR "/plugins"});
    kv::Simulation sim(model, plugins);
    // Writing to /dev/null keeps the recorder at work as in a normal run but leaves no file
    // behind.
    kv::Recorder recorder("/dev/null", sim.diagram().recorded(model));
    // The result is discarded: this call starts a new count, so that property calls made while the
    // model was loaded and set up stay out of the figures.
    kvbench::property_counts(true);
    const auto t0 = Clock::now();
    const kv::RunStats st = sim.run(recorder);
    const double wall = seconds_since(t0);
    auto counts = kvbench::property_counts(true);
    counts.erase("Tmin(-,-)"); // the fluid check at start
    const double outputs = static_cast<double>(st.major_steps);
    // Summed after the erase above, so the start-up check is missing from the totals as well as
    // from the list by kind.
    const kvbench::Calls all = kvbench::total(counts);
    std::printf("\n%s (examples/%s): %zu output calls of the %s, %.3f s wall time\n", model.name.c_str(), file,
                st.major_steps, block, wall);
    std::printf("  per output call: %.1f property calls, %.2f ms (%.2f ms in the property function)\n",
                static_cast<double>(all.count) / outputs, 1e3 * wall / outputs, 1e3 * all.seconds / outputs);
    print_counts(counts, outputs);
}

// --- The low-pressure side ---------------------------------------------------

// Property calls of one output call, and the distinct ones among them.
PropertyFunction distinct_inner = nullptr;
// The key holds all six arguments, with the strings copied so that equal texts match whatever
// their addresses. The numbers are compared exactly: two pressures that differ in the last bit
// count as two distinct calls. It is a global because PropertyFunction is a plain function
// pointer, which cannot carry a context.
std::set<std::tuple<std::string, std::string, double, std::string, double, std::string>> distinct_calls;
// Has the signature of PropertyFunction, so the model routines take it in place of the real one.
// It notes the arguments and forwards to distinct_inner, which must be set first; the counter
// behind it therefore still sees repeated calls.
double distinct_props(const char *o, const char *a, double x, const char *b, double y, const char *f)
{
    distinct_calls.emplace(o, a, x, b, y, f);
    return distinct_inner(o, a, x, b, y, f);
}

// Columns of a CSV by header name.
std::map<std::string, std::vector<double>> read_csv(const std::string &path)
{
    // A file that cannot be opened yields an empty map rather than an error here; the caller's
    // columns.at then throws.
    std::ifstream in(path);
    std::string line, cell;
    std::getline(in, line);
    std::vector<std::string> names;
    for (std::istringstream h(line); std::getline(h, cell, ',');) names.push_back(cell);
    std::map<std::string, std::vector<double>> columns;
    while (std::getline(in, line)) {
        // Cells are taken in header order and split at plain commas, with no handling of quotes.
        // Each has to begin with a number, since std::stod throws on anything else, and each row
        // adds one value to every column, which keeps the columns equally long.
        std::istringstream r(line);
        for (const std::string &name : names) {
            std::getline(r, cell, ',');
            columns[name].push_back(std::stod(cell));
        }
    }
    return columns;
}

// The Evaporator of examples/low_side.json at every step of a run of it:
// its refrigerant flow and pressure come from the valve and the memory
// block, as recorded; the outlet memory chains from call to call.
void low_side_evaporator(PropertyFunction props)
{
    const kv::Model model = kv::load_model(KELVARN_SOURCE_DIR "/examples/low_side.json");
    kv::PluginLoader plugins({KELVARN_BUILD_DIR "/plugins"});
    kv::Simulation sim(model, plugins);
    {
        // The inner braces end the recorder's life before read_csv opens the file, so that its
        // rows have been written out by then.
        kv::Recorder recorder("low_side.csv", sim.diagram().recorded(model));
        sim.run(recorder);
    }
    const auto columns = read_csv("low_side.csv");
    const std::vector<double> &m_r = columns.at("valve.0[0]"), &P = columns.at("suction.0[0]"),
                              &h_recorded = columns.at("evaporator.0[9]");
    // The exchanger, the fluids and the constant inputs of the replay are repeated here as
    // literals, not read from the model file. When the example changes they must follow, or the
    // printed number of enthalpies as recorded will drop.
    const kvbench::Exchanger x(20, "PLATE_1_1_CU_1");
    distinct_inner = props;
    double h_memory = 400000, wall = 0.0;
    long long calls = 0, distinct = 0;
    std::size_t same = 0;
    kvbench::property_counts(true);
    for (std::size_t i = 0; i < m_r.size(); ++i) {
        // Cleared per output call, because the question is how often one call repeats itself; a
        // property call that recurs in the next step counts as distinct again. Clearing before the
        // clock starts keeps it out of the wall time, although the insertions made during the call
        // are in it.
        distinct_calls.clear();
        const auto t0 = Clock::now();
        const EvaporatorCase c = prepare_evaporator({249700, m_r[i], P[i], 285.15, 0.1, 200000}, x.area, "R134a",
                                                    "INCOMP::MEG-30%", x.evap, distinct_props);
        // Each result is the stored outlet of the next call, so the rows must be replayed in their
        // recorded order, beginning from 400 kJ/kg.
        h_memory = evaporator_outputs(c, h_memory).h_out;
        wall += seconds_since(t0);
        distinct += static_cast<long long>(distinct_calls.size());
        // Adds 1 on exact equality, with no tolerance: it takes a CSV with enough digits to
        // restore the double, and a replay that repeats the run to the last bit.
        same += h_memory == h_recorded[i];
    }
    // This counter sits behind distinct_props and runs over the whole loop, so it includes the
    // repeats that the set leaves out, and those of prepare_evaporator too.
    calls = kvbench::total(kvbench::property_counts(true)).count;
    const double n = static_cast<double>(m_r.size());
    std::printf("\nLow-pressure side (examples/low_side.json): its %zu Evaporator output calls replayed from the "
                "record (%zu of %zu outlet enthalpies as recorded)\n",
                m_r.size(), same, m_r.size());
    std::printf("  per Evaporator output call: %.1f property calls, %.1f of them distinct, %.2f ms\n",
                static_cast<double>(calls) / n, static_cast<double>(distinct) / n, 1e3 * wall / n);
}

// --- Compressor -------------------------------------------------------------

void compressor_at(PropertyFunction props, double m)
{
    const CompressorParameters p = {60, 1.4, 0.04, 1e-5, 1.5};
    // Speed, discharge pressure, mass flow, suction enthalpy and a temperature, in that order; the
    // mass flow m alone varies between the calls from main.
    const CompressorInputs in = {50, 1016600, m, 403100, 298.15};
    SuctionSearchPasses passes;
    kvbench::property_counts(true);
    const auto t0 = Clock::now();
    const CompressorOutputs out = compressor_outputs(p, in, 290000, "R134a", props, &passes);
    const double wall = seconds_since(t0);
    const auto counts = kvbench::property_counts(true);
    const long long calls = kvbench::total(counts).count;
    // The line checks its own bookkeeping: three property calls per model evaluation plus five
    // more per output call. With 20 evaluations that is 3 x 20 + 5 = 65; a different count prints
    // NO, which shows that the model routines now call properties differently and the formula
    // needs updating.
    std::printf("  %5.1f g/s  Ps %8.0f Pa  walk %3d passes%s  secant %2d passes  %4ld model evaluations  "
                "%5lld property calls (3 x %ld + 5: %s)  %7.2f ms\n",
                1e3 * m, out.Ps, passes.bracket, passes.bracket_failed ? " (failed)" : "", passes.secant,
                passes.evaluations, calls, passes.evaluations, calls == 3 * passes.evaluations + 5 ? "yes" : "NO",
                1e3 * wall);
}

// --- Evaporator -------------------------------------------------------------

using kvbench::Exchanger;

// There is no default case, so a compiler's switch warning can point out an enumerator added
// later; the final return covers values outside the enumeration.
const char *path_name(EvaporatorPath p)
{
    switch (p) {
    case EvaporatorPath::attempts: return "attempts";
    case EvaporatorPath::share_with_held_cp: return "zone-share search, cp_v held";
    case EvaporatorPath::share_search: return "zone-share search";
    case EvaporatorPath::two_phase_search: return "two-phase outlet search";
    case EvaporatorPath::vapour_inlet: return "vapour inlet";
    case EvaporatorPath::fallback: return "fallback to the stored outlet";
    case EvaporatorPath::non_finite_input: return "non-finite input";
    }
    return "?";
}

// One output call's results; calls and wall cover prepare_evaporator as well as
// evaporator_outputs.
struct EvaporatorRun {
    EvaporatorOutputs out;
    EvaporatorReport report;
    long long calls;
    double wall;
};

// Makes one output call under the counter and optionally prints it. The stored outlet is 400 kJ/kg
// each time, so unlike the replay above, no call depends on an earlier one, and a fallback reports
// that value as h_out.
EvaporatorRun evaporator_at(PropertyFunction props, const Exchanger &x, const EvaporatorInputs &in,
                            const char *secondary, bool print, const char *what = "")
{
    EvaporatorRun r;
    kvbench::property_counts(true);
    const auto t0 = Clock::now();
    const EvaporatorCase c = prepare_evaporator(in, x.area, "R134a", secondary, x.evap, props);
    r.out = evaporator_outputs(c, 400000, &r.report);
    r.wall = seconds_since(t0);
    const auto counts = kvbench::property_counts(true);
    r.calls = kvbench::total(counts).count;
    if (print) {
        std::printf("  %-34s zone %g  h_out %8.0f J/kg  by the %s", what, r.out.zone, r.out.h_out,
                    path_name(r.report.path));
        // A zero attempt means that none of the attempts supplied the answer; the other branch
        // then tells whether one had converged but was turned down.
        if (r.report.attempt) std::printf(" (attempt %d)", r.report.attempt);
        else if (r.report.attempts_converged) std::printf(" (an attempt converged to an unphysical outlet)");
        if (r.report.no_solution) std::printf("\n      no physical solution: %s", r.report.no_solution);
        std::printf("\n      %ld attempt passes, %d search passes, %lld property calls, %.3f s\n",
                    r.report.attempt_passes, r.report.search_passes, r.calls, r.wall);
        // A kind that was not called has no entry in the map, so a missing key is printed as zero.
        const auto pt = counts.find("C(P,T)");
        std::printf("      secondary-fluid calls C(P,T): %lld\n", pt == counts.end() ? 0LL : pt->second.count);
    }
    return r;
}

// Runs 4 x 3 x 3 = 36 operating points without printing them and sums up how each was solved.
void grid(PropertyFunction props, const char *type, const char *secondary)
{
    const Exchanger x(25, type);
    int by_attempts = 0, by_search = 0, fallback = 0, unphysical = 0, points = 0;
    long long calls = 0;
    double wall = 0.0, worst_balance = 0.0;
    for (double T_si : {280.0, 285.0, 290.0, 295.0})
        for (double m_s : {0.05, 0.1, 0.5})
            for (double m_r : {0.003, 0.006, 0.01}) {
                const EvaporatorInputs in = {250000, m_r, 290000, T_si, m_s, 200000};
                const EvaporatorRun r = evaporator_at(props, x, in, secondary, false);
                ++points;
                calls += r.calls;
                wall += r.wall;
                // This count overlaps the three below and is not a fourth outcome: by_attempts,
                // by_search and fallback alone add up to points. An attempt that converged to a
                // rejected outlet is counted here and again under whatever settled the point.
                if (r.report.attempts_converged && r.report.path != EvaporatorPath::attempts) ++unphysical;
                if (r.report.path == EvaporatorPath::attempts) ++by_attempts;
                else if (r.report.path == EvaporatorPath::fallback) ++fallback;
                else ++by_search;
                const double duty = r.out.Q_tp + r.out.Q_sh;
                // Compares the heat of the two zones with the enthalpy gain of the refrigerant. At
                // 6 g/s and h_out = 400 kJ/kg the gain is 0.006 x 150000 = 900 W; a duty of 900.9
                // W would give 1.0e-3. The 250000 must stay equal to the inlet enthalpy in the
                // inputs above.
                worst_balance = std::max(worst_balance, std::fabs(duty - m_r * (r.out.h_out - 250000)) / duty);
            }
    std::printf("  %-16s %-16s %2d points: %2d by the attempts, %2d by the zone-share searches (%d of them after an "
                "attempt converged to an unphysical outlet), %d fallbacks;\n"
                "      worst refrigerant balance %.1e of the duty; %.0f property calls and %.2f s per point\n",
                type, secondary, points, by_attempts, by_search, unphysical, fallback, worst_balance,
                static_cast<double>(calls) / points, wall / points);
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const bool all_grids = argc > 1 && std::strcmp(argv[1], "--all-grids") == 0;
    // The two options exclude each other, as at most one argument is accepted. Wrong usage returns
    // 2, a failure while running returns 1.
    if (argc > 2 || (argc == 2 && !quick && !all_grids)) {
        std::fprintf(stderr, "usage: compressor_evaporator_bench [--quick | --all-grids]\n");
        return 2;
    }
    try {
        // Has to come first: the relative library path in counted_props and the low_side.csv of
        // the replay both depend on the working directory.
        kvbench::enter_counting_folder(std::filesystem::path(KELVARN_BUILD_DIR) / "bench" / "compressor_evaporator_scratch");
        std::printf("property calls go through the counter to %s\n", KELVARN_FILES_DIR "/libCoolProp.so");

        const PropertyFunction props = counted_props(); // the library the plug-ins will bind
        run_example("compressor.json", "Compressor");
        run_example("evaporator.json", "Evaporator");
        run_example("low_side.json", "Evaporator, Compressor and Throttle");
        low_side_evaporator(props);

        std::printf("\nCompressor at the example's conditions (10.17 bar discharge, 403.1 kJ/kg suction, 50 rev/s, "
                    "guess 2.9 bar):\n");
        for (double m : {0.005, 0.006, 0.0065, 0.007}) compressor_at(props, m);

        std::printf("\nEvaporator at the example's conditions (20 plates, 6 g/s R134a at 2.928 bar, 0.1 kg/s of "
                    "30 %% glycol):\n");
        const Exchanger example(20, "PLATE_1_1_CU_1");
        evaporator_at(props, example, {249700, 0.006, 292800, 274.9, 0.1, 200000}, "INCOMP::MEG-30%", true,
                      "glycol at 1.7 degC");
        evaporator_at(props, example, {249700, 0.006, 292800, 280.0, 0.1, 200000}, "INCOMP::MEG-30%", true,
                      "glycol at 6.9 degC");
        evaporator_at(props, example, {249700, 0.006, 292800, 293.15, 0.1, 200000}, "INCOMP::MEG-30%", true,
                      "glycol at 20 degC");
        evaporator_at(props, example, {400500, 0.006, 292800, 293.15, 0.1, 200000}, "INCOMP::MEG-30%", true,
                      "vapour inlet, glycol at 20 degC");
        evaporator_at(props, example, {249700, 0.006, 292800, 280.0, 0.1, 200000}, "Glicol_propio", true,
                      "\"Glicol_propio\" at 6.9 degC");

        // The printed bound comes to 10 x 1002 = 10,020 zone-model evaluations, or roughly 30,000
        // property calls for a single output call.
        std::printf("\nEvaporator where all ten attempts fail (bound: 10 attempts x (1000 passes + 2) "
                    "zone-model evaluations, about 3 property calls each):\n");
        const Exchanger large(25, "PLATE_1_1_CU_1");
        evaporator_at(props, large, {250000, 0.003, 290000, 285.0, 0.1, 200000}, "Water", true,
                      "25 plates, 3 g/s, water at 285 K");
        // R134a at 2.928 bar evaporates at about 273 K, so glycol at 268 K cannot heat it, and no
        // choice of zone share can help.
        evaporator_at(props, example, {249700, 0.006, 292800, 268.0, 0.1, 200000}, "INCOMP::MEG-30%", true,
                      "glycol at 268 K, below T_dew");

        // One grid is 36 output calls; with --all-grids the four grids make 144.
        if (!quick) {
            std::printf("\nGrid of a 25-plate evaporator: R134a at 2.9 bar entering at 250 kJ/kg, 3 to 10 g/s; "
                        "secondary at 280 to 295 K, 0.05 to 0.5 kg/s:\n");
            grid(props, "PLATE_1_1_CU_1", "Water");
            if (all_grids) {
                grid(props, "CRO_UNMIX_MIX_1", "Water");
                grid(props, "PLATE_1_1_CU_1", "INCOMP::MEG-30%");
                grid(props, "CRO_UNMIX_MIX_1", "INCOMP::MEG-30%");
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "compressor_evaporator_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
