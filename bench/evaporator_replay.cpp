// The Evaporator of the closed cycle, replayed from a run's own record: the
// cost of one output call at the operating points a run went through.
//
//   build/bench/evaporator_replay [--library LIB] [--dump FILE] RESULTS.csv...
//
// Each RESULTS.csv is the record of a `kelvarn run` of examples/cycle.json
// (or a copy of it with another valve opening, speed or air temperature):
// the Evaporator's inputs at every row are the condenser's outlet enthalpy
// (condenser.0[0]), the valve's flow (valve.0[0]) and the suction pressure
// (suction.0[0]); the glycol enters at the example's 285.15 K, 0.1 kg/s and
// 2 bar. The outlet memory chains from row to row, as in the run.
//
// Per file it prints, per output call: the wall time (median, the 10th and
// 90th percentiles), the property calls and the distinct ones, the passes
// of the outlet attempts and of the zone searches, how the call was solved,
// and the worst relative residual of the refrigerant balance
// |Q_tp + Q_sh - m_r (h_out - h_in)| / (m_r h_in) and of the secondary
// balance |m_s cp_s (T_si - T_so) - Q_tp - Q_sh| / (Q_tp + Q_sh).
//
// Timing: every call is timed once, in order, with the property library
// called directly (its call cache sees the run's sequence of states); the
// counts come from a second pass through a counting wrapper. --dump writes
// the eleven outputs of every call with 17 digits, to compare two builds
// with cmp. LIB defaults to Kelvarn_files/libCoolProp.so.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "evaporator_model.h"
#include "plate_exchanger.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Columns of a CSV by header name.
std::map<std::string, std::vector<double>> read_csv(const std::string &path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line, cell;
    std::getline(in, line);
    std::vector<std::string> names;
    for (std::istringstream h(line); std::getline(h, cell, ',');) names.push_back(cell);
    std::map<std::string, std::vector<double>> columns;
    while (std::getline(in, line)) {
        std::istringstream r(line);
        for (const std::string &name : names) {
            std::getline(r, cell, ',');
            columns[name].push_back(std::stod(cell));
        }
    }
    return columns;
}

const std::vector<double> &column(const std::map<std::string, std::vector<double>> &c, const std::string &name,
                                  const std::string &file)
{
    const auto it = c.find(name);
    if (it == c.end()) throw std::runtime_error(file + " has no column " + name + " (a record of the cycle example?)");
    return it->second;
}

PropertyFunction inner = nullptr;
long long calls = 0;
std::set<std::tuple<std::string, std::string, double, std::string, double, std::string>> distinct;
double counting_props(const char *o, const char *a, double x, const char *b, double y, const char *f)
{
    ++calls;
    distinct.emplace(o, a, x, b, y, f);
    return inner(o, a, x, b, y, f);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

const char *path_name(EvaporatorPath p)
{
    switch (p) {
    case EvaporatorPath::attempts: return "attempts";
    case EvaporatorPath::share_with_held_cp: return "share search, cp_v held";
    case EvaporatorPath::share_search: return "share search";
    case EvaporatorPath::two_phase_search: return "two-phase search";
    case EvaporatorPath::vapour_inlet: return "vapour inlet";
    case EvaporatorPath::fallback: return "fallback";
    case EvaporatorPath::non_finite_input: return "non-finite input";
    }
    return "?";
}

struct Row {
    double h_in, m_r, P;
};

EvaporatorCase case_at(const kvbench::Exchanger &x, const Row &r, PropertyFunction props)
{
    return prepare_evaporator({r.h_in, r.m_r, r.P, 285.15, 0.1, 200000}, x.area, "R134a", "INCOMP::MEG-30%", x.evap,
                              props);
}

void replay(const std::string &file, PropertyFunction props, FILE *dump)
{
    const auto c = read_csv(file);
    const auto &h_in = column(c, "condenser.0[0]", file), &m_r = column(c, "valve.0[0]", file),
               &P = column(c, "suction.0[0]", file), &t = column(c, "time", file);
    const kvbench::Exchanger x(20, "PLATE_1_1_CU_1");
    std::vector<Row> rows;
    for (std::size_t i = 0; i < h_in.size(); ++i) rows.push_back({h_in[i], m_r[i], P[i]});

    // Timing pass.
    std::vector<double> ms;
    double h_memory = 400000;
    for (const Row &r : rows) {
        const auto t0 = Clock::now();
        const EvaporatorCase ec = case_at(x, r, props);
        h_memory = evaporator_outputs(ec, h_memory).h_out;
        ms.push_back(1e3 * std::chrono::duration<double>(Clock::now() - t0).count());
    }

    // Counting pass, with the report of every call.
    inner = props;
    calls = 0;
    long long distinct_total = 0, attempt_passes = 0, search_passes = 0, most_passes_kept = 0;
    std::map<std::string, int> paths;
    double worst_refrigerant = 0.0, worst_secondary = 0.0, f_tp_min = 1.0, dT_sh_max = 0.0;
    h_memory = 400000;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        distinct.clear();
        const EvaporatorCase ec = case_at(x, rows[i], counting_props);
        EvaporatorReport report;
        const EvaporatorOutputs o = evaporator_outputs(ec, h_memory, &report);
        h_memory = o.h_out;
        distinct_total += static_cast<long long>(distinct.size());
        attempt_passes += report.attempt_passes;
        search_passes += report.search_passes;
        if (report.path == EvaporatorPath::attempts)
            most_passes_kept = std::max(most_passes_kept, static_cast<long long>(report.attempt_passes));
        ++paths[path_name(report.path)];
        const double Q = o.Q_tp + o.Q_sh;
        worst_refrigerant = std::max(worst_refrigerant, std::fabs(Q - ec.m_r * (o.h_out - ec.h_in)) / (ec.m_r * ec.h_in));
        worst_secondary = std::max(worst_secondary, std::fabs(0.1 * ec.cp_s * (285.15 - o.T_so) - Q) / std::fabs(Q));
        f_tp_min = std::min(f_tp_min, o.f_tp);
        if (i > 0) dT_sh_max = std::max(dT_sh_max, o.dT_sh);
        if (dump)
            std::fprintf(dump, "%s t %.17g: %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n",
                         file.c_str(), t[i], o.h_l, o.h_v, o.T_dew, o.f_tp, o.Q_tp, o.Q_sh, o.T_mid, o.T_so, o.zone,
                         o.h_out, o.dT_sh);
    }
    const double n = static_cast<double>(rows.size());
    std::printf("%s: %zu output calls\n", file.c_str(), rows.size());
    std::printf("  wall time per call: median %.3f ms (10th %.3f, 90th %.3f, max %.3f)\n", percentile(ms, 0.5),
                percentile(ms, 0.1), percentile(ms, 0.9), percentile(ms, 1.0));
    std::printf("  per call: %.1f property calls (%.1f distinct), %.1f attempt passes, %.1f zone-search passes\n",
                static_cast<double>(calls) / n, static_cast<double>(distinct_total) / n,
                static_cast<double>(attempt_passes) / n, static_cast<double>(search_passes) / n);
    std::printf("  most attempt passes of a call the attempts solved: %lld\n", most_passes_kept);
    std::printf("  solved by:");
    for (const auto &[name, k] : paths) std::printf(" %s %d;", name.c_str(), k);
    std::printf("\n  smallest two-phase share %.3f, largest superheat %.2f K after the start\n", f_tp_min, dT_sh_max);
    std::printf("  worst balance residuals: refrigerant %.2e of m_r h_in, secondary %.2e of the duty\n",
                worst_refrigerant, worst_secondary);
}

} // namespace

int main(int argc, char **argv)
{
    std::string library = "Kelvarn_files/libCoolProp.so", dump_file;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--library" && i + 1 < argc) library = argv[++i];
        else if (a == "--dump" && i + 1 < argc) dump_file = argv[++i];
        else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "usage: evaporator_replay [--library LIB] [--dump FILE] RESULTS.csv...\n");
            return 2;
        } else files.push_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: evaporator_replay [--library LIB] [--dump FILE] RESULTS.csv...\n");
        return 2;
    }
    void *lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "evaporator_replay: cannot load %s: %s\n", library.c_str(), dlerror());
        return 2;
    }
    const auto props = reinterpret_cast<PropertyFunction>(dlsym(lib, "PropsSI"));
    if (!props) {
        std::fprintf(stderr, "evaporator_replay: %s has no PropsSI\n", library.c_str());
        return 2;
    }
    FILE *dump = nullptr;
    if (!dump_file.empty() && !(dump = std::fopen(dump_file.c_str(), "w"))) {
        std::fprintf(stderr, "evaporator_replay: cannot write %s\n", dump_file.c_str());
        return 2;
    }
    try {
        for (const std::string &f : files) replay(f, props, dump);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "evaporator_replay: %s\n", e.what());
        if (dump) std::fclose(dump);
        return 1;
    }
    if (dump) std::fclose(dump);
    return 0;
}
