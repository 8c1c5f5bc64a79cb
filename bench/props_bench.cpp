// Cost per PropsSI call of plain CoolProp and of the fast property library
// (HEOS, BICUBIC&HEOS, TTSE&HEOS), for each input pair the blocks use, and
// the largest deviation of the tabular backends from HEOS over the states of
// the sameness test.
//
//   props_bench [--quick] [--costs] [--libraries DIR]
//   props_bench --in-turn [--quick] [--libraries DIR] [--baseline DIR]
//
// Both libraries are loaded from the fast library's build folder, or from
// DIR laid out the same way (libCoolProp.so beside libCoolProp.so.<version>).
// --costs prints the costs alone. The first run builds CoolProp's tables for
// each fluid (seconds each) into ~/.CoolProp.
//
// Each row cycles through its 200 states, so every call after the first
// cycle repeats an earlier one: with the fast library's call cache on, the
// fast columns are the cost of a repeated call; KELVARN_PROPS_CACHE=off
// gives the cost of evaluating every call.
//
// --in-turn times sequences the blocks make: several outputs asked one after
// another at the same inputs (H, D and V of the saturated liquid at one
// pressure; D and O from one pressure and enthalpy ...), over 2,000 states
// per row, so that the call cache (2,048 answers) has let go of a state's
// answers by the time the row comes back to it: each call is evaluated, the
// first of a state with an update. With --baseline DIR (laid out as for
// --libraries) the same rows are timed on that folder's fast library too,
// the two in turn, round after round; the medians are printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "props_fixture.hpp"

namespace {

using namespace kelvarn::props_fixture;
using Clock = std::chrono::steady_clock;

constexpr int kTimedStates = 200;           // states each timing cycles through
constexpr double kMinimumSeconds = 0.5;     // timing per row and library
constexpr double kQuickSeconds = 0.05;
constexpr double kMicrosecondsPerSecond = 1e6;
constexpr unsigned kTimingSeed = 7;
const std::vector<std::string> kTabularPrefixes = {"BICUBIC&HEOS::", "TTSE&HEOS::"};

// One row of the cost table: an output from an input pair, for a fluid.
struct CostRow {
    std::string output, second, fluid;
    bool tabular;  // whether CoolProp has tables for the fluid
};

const std::vector<CostRow> kCostRows = {
  {"T", "H", "R134a", true}, {"D", "H", "R134a", true}, {"T", "Q", "R134a", true}, {"H", "Q", "R134a", true},
  {"H", "S", "R134a", true}, {"C", "T", "Water", true}, {"C", "T", "INCOMP::MPG[0.3]", false},
};

const FluidRange& range_of(const std::string& fluid) {
    for (const FluidRange& range : fluid_ranges())
        if (range.fluid == fluid) return range;
    throw std::runtime_error("no sampling range for " + fluid);
}

// States the fast library answers with HEOS, for timing.
std::vector<Call> timing_states(const PropertyLibrary& fast, const CostRow& row) {
    StateSampler sampler(range_of(row.fluid), kTimingSeed, fast);
    std::vector<Call> calls;
    while (calls.size() < static_cast<std::size_t>(kTimedStates)) {
        const Call c = sampler.next(row.output, row.second);
        if (std::isfinite(fast.props(c.output.c_str(), "P", c.value1, c.name2.c_str(), c.value2, c.fluid.c_str()))) calls.push_back(c);
        fast.param_string("errstring");
    }
    return calls;
}

// Mean microseconds per call over the states, cycling for at least `seconds`.
double microseconds_per_call(const PropertyLibrary& library, const std::vector<Call>& calls, const std::string& fluid, double seconds) {
    double sink = 0.0;
    for (const Call& c : calls) sink += library.props(c.output.c_str(), "P", c.value1, c.name2.c_str(), c.value2, fluid.c_str());
    long count = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0.0;
    do {
        for (const Call& c : calls) sink += library.props(c.output.c_str(), "P", c.value1, c.name2.c_str(), c.value2, fluid.c_str());
        count += static_cast<long>(calls.size());
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    if (sink == 0.123456789) std::puts("");  // keeps the calls from being optimised away
    return elapsed / static_cast<double>(count) * kMicrosecondsPerSecond;
}

void print_costs(const PropertyLibrary& plain, const PropertyLibrary& fast, double seconds) {
    std::printf("Cost per call, microseconds (mean over %d states)\n\n", kTimedStates);
    std::printf("| output | inputs | fluid | plain PropsSI | fast, HEOS | fast, BICUBIC&HEOS | fast, TTSE&HEOS |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|\n");
    for (const CostRow& row : kCostRows) {
        const std::vector<Call> calls = timing_states(fast, row);
        std::printf("| %s | P, %s | %s | %.3g | %.3g |", row.output.c_str(), row.second.c_str(), row.fluid.c_str(),
                    microseconds_per_call(plain, calls, row.fluid, seconds), microseconds_per_call(fast, calls, row.fluid, seconds));
        for (const std::string& prefix : kTabularPrefixes) {
            if (row.tabular) {
                std::printf(" %.3g |", microseconds_per_call(fast, calls, prefix + row.fluid, seconds));
            } else {
                std::printf(" n/a |");
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// Outputs in turn at the same inputs.

struct InTurnRow {
    std::string label;
    std::string second;  // the second input, after "P"
    std::vector<std::string> outputs;
    std::string fluid;
    std::string sampled_as;  // the fluid whose states are sampled (the same fluid, exact)
};

const std::vector<InTurnRow> kInTurnRows = {
  {"H, D, V of the saturated liquid", "Q", {"H", "D", "V"}, "R134a", "R134a"},
  {"T, H, D of the saturated vapour", "Q", {"T", "H", "D"}, "R134a", "R134a"},
  {"D, O from P, H", "H", {"D", "O"}, "R134a", "R134a"},
  {"C, D, V, L from P, H", "H", {"C", "D", "V", "L"}, "R134a", "R134a"},
  {"D, O from P, H, bicubic table", "H", {"D", "O"}, "BICUBIC&HEOS::R134a", "R134a"},
  {"C, D, V from P, T", "T", {"C", "D", "V"}, "INCOMP::MPG[0.3]", "INCOMP::MPG[0.3]"},
};
constexpr std::size_t kInTurnStates = 2000;
constexpr int kInTurnRounds = 5;

// States at which every output of the row is answered, saturated where the
// row asks from a quality.
std::vector<Call> in_turn_states(const PropertyLibrary& fast, const InTurnRow& row) {
    StateSampler sampler(range_of(row.sampled_as), kTimingSeed, fast);
    std::vector<Call> states;
    while (states.size() < kInTurnStates) {
        Call c = sampler.next(row.outputs[0], row.second);
        if (row.second == "Q") c.value2 = row.label.find("vapour") != std::string::npos ? 1.0 : 0.0;
        c.fluid = row.fluid;
        bool answered = true;
        for (const std::string& out : row.outputs)
            answered = answered && std::isfinite(fast.props(out.c_str(), "P", c.value1, c.name2.c_str(), c.value2, c.fluid.c_str()));
        fast.param_string("errstring");
        if (answered) states.push_back(c);
    }
    return states;
}

// Mean microseconds per call, asking the row's outputs in turn at each state.
double in_turn_microseconds(const PropertyLibrary& library, const InTurnRow& row, const std::vector<Call>& states, double seconds) {
    double sink = 0.0;
    long count = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0.0;
    do {
        for (const Call& c : states)
            for (const std::string& out : row.outputs) sink += library.props(out.c_str(), "P", c.value1, c.name2.c_str(), c.value2, c.fluid.c_str());
        count += static_cast<long>(states.size() * row.outputs.size());
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    if (sink == 0.123456789) std::puts("");
    return elapsed / static_cast<double>(count) * kMicrosecondsPerSecond;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print_in_turn(const PropertyLibrary& fast, const PropertyLibrary* baseline, double seconds) {
    std::printf("Outputs in turn at the same inputs: microseconds per call, every call evaluated\n"
                "(%zu states per row; median of %d rounds%s, min to max in brackets)\n\n",
                kInTurnStates, kInTurnRounds, baseline != nullptr ? ", the two libraries in turn" : "");
    std::printf("| outputs | fluid | this build |%s\n|---|---|---:|%s\n", baseline != nullptr ? " baseline | baseline / this |" : "",
                baseline != nullptr ? "---:|---:|" : "");
    for (const InTurnRow& row : kInTurnRows) {
        const std::vector<Call> states = in_turn_states(fast, row);
        std::vector<double> ours, theirs;
        in_turn_microseconds(fast, row, states, seconds / 4);  // warm: tables loaded, states built
        if (baseline != nullptr) in_turn_microseconds(*baseline, row, states, seconds / 4);
        for (int round = 0; round < kInTurnRounds; ++round) {
            ours.push_back(in_turn_microseconds(fast, row, states, seconds));
            if (baseline != nullptr) theirs.push_back(in_turn_microseconds(*baseline, row, states, seconds));
        }
        const auto [ours_min, ours_max] = std::minmax_element(ours.begin(), ours.end());
        std::printf("| %s | %s | %.3g (%.3g to %.3g) |", row.label.c_str(), row.fluid.c_str(), median_of(ours), *ours_min, *ours_max);
        if (baseline != nullptr) {
            const auto [theirs_min, theirs_max] = std::minmax_element(theirs.begin(), theirs.end());
            std::printf(" %.3g (%.3g to %.3g) | %.2f |", median_of(theirs), *theirs_min, *theirs_max, median_of(theirs) / median_of(ours));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("\n");
}

// ---------------------------------------------------------------------------

// Deviations of one output, over states of one kind.
struct Deviation {
    std::vector<double> relative;
    std::string where;  // the call with the largest relative deviation
    double largest() const { return relative.empty() ? 0.0 : *std::max_element(relative.begin(), relative.end()); }
};

// Where a state lies, by HEOS's quality at the same inputs.
enum class Region { single_phase, saturated, two_phase };
constexpr int kRegions = 3;
const char* const kRegionNames[kRegions] = {"single phase", "saturation line", "inside the dome"};

struct OutputDeviations {
    Deviation by_region[kRegions];
    int tabular_failed = 0;  // HEOS answers, the table does not
    int tabular_only = 0;    // the table answers, HEOS does not
    std::string tabular_only_example;
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

Region region_of(const PropertyLibrary& fast, const Call& c) {
    const double Q = fast.props("Q", "P", c.value1, c.name2.c_str(), c.value2, c.fluid.c_str());
    fast.param_string("errstring");
    if (Q == 0.0 || Q == 1.0) return Region::saturated;
    return Q > 0.0 && Q < 1.0 ? Region::two_phase : Region::single_phase;
}

void print_tabular_deviations(const PropertyLibrary& fast) {
    constexpr double kPercentile = 0.95;
    for (const std::string& prefix : kTabularPrefixes) {
        std::map<std::string, std::map<std::string, OutputDeviations>> by_fluid;  // by fluid, then output
        for_each_sampled_call(fast, [&](const FluidRange& range, const Call& c) {
            if (range.fluid.rfind("INCOMP::", 0) == 0) return;  // no tables for incompressibles
            const double heos = fast.props(c.output.c_str(), "P", c.value1, c.name2.c_str(), c.value2, c.fluid.c_str());
            const double table = fast.props(c.output.c_str(), "P", c.value1, c.name2.c_str(), c.value2, (prefix + c.fluid).c_str());
            fast.param_string("errstring");
            OutputDeviations& d = by_fluid[c.fluid][c.output];
            if (std::isfinite(heos) != std::isfinite(table)) {
                ++(std::isfinite(heos) ? d.tabular_failed : d.tabular_only);
                if (!std::isfinite(heos) && d.tabular_only_example.empty()) {
                    Call at = c;
                    at.fluid = prefix + c.fluid;
                    d.tabular_only_example = describe(at) + " = " + std::to_string(table);
                }
                return;
            }
            if (!std::isfinite(heos)) return;
            const Region region = region_of(fast, c);
            // Outside the dome a quality is a flag (HEOS -1, tables -1000).
            if (c.output == "Q" && region == Region::single_phase) return;
            Deviation& group = d.by_region[static_cast<int>(region)];
            const double relative = relative_difference(heos, table);
            if (relative > group.largest()) {
                Call at = c;
                at.fluid = prefix + c.fluid;
                group.where = describe(at) + " = " + std::to_string(table) + ", HEOS " + std::to_string(heos);
            }
            group.relative.push_back(relative);
        });
        std::printf("Relative deviation of %s from HEOS: largest (95th percentile) over the states of the sameness test,\n"
                    "by region (HEOS's quality at the same inputs)\n\n",
                    prefix.c_str());
        for (const FluidRange& range : fluid_ranges()) {
            if (by_fluid.count(range.fluid) == 0) continue;
            std::printf("%s%s\n\n| output |", prefix.c_str(), range.fluid.c_str());
            for (const char* name : kRegionNames) std::printf(" %s |", name);
            std::printf(" table fails, HEOS answers | table answers, HEOS fails |\n|---|");
            for (int r = 0; r < kRegions; ++r) std::printf("---:|");
            std::printf("---:|---:|\n");
            for (const std::string& output : outputs()) {
                const OutputDeviations& d = by_fluid[range.fluid][output];
                std::printf("| %s |", output.c_str());
                for (const Deviation& group : d.by_region) {
                    if (group.relative.empty()) {
                        std::printf(" |");
                    } else {
                        std::printf(" %.1e (%.1e) |", group.largest(), percentile(group.relative, kPercentile));
                    }
                }
                std::printf(" %d | %d |\n", d.tabular_failed, d.tabular_only);
            }
            std::printf("\nLargest deviations at:\n");
            for (const std::string& output : outputs()) {
                for (int r = 0; r < kRegions; ++r) {
                    const Deviation& group = by_fluid[range.fluid][output].by_region[r];
                    if (!group.where.empty()) std::printf("  %s, %s: %s\n", output.c_str(), kRegionNames[r], group.where.c_str());
                }
            }
            std::printf("Answers where HEOS fails, for example:\n");
            for (const std::string& output : outputs()) {
                const std::string& example = by_fluid[range.fluid][output].tabular_only_example;
                if (!example.empty()) std::printf("  %s: %s\n", output.c_str(), example.c_str());
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, costs_only = false, in_turn = false;
    std::string plain_path = KELVARN_PLAIN_COOLPROP, fast_path = KELVARN_FAST_PROPS, baseline_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--costs") {
            costs_only = true;
        } else if (a == "--in-turn") {
            in_turn = true;
        } else if (a == "--baseline" && i + 1 < argc) {
            baseline_path = std::string(argv[++i]) + "/libCoolProp.so";
        } else if (a == "--libraries" && i + 1 < argc) {
            // A folder laid out as the fast library's build folder: the fast
            // library as libCoolProp.so beside plain CoolProp's versioned file.
            const std::string folder = argv[++i];
            fast_path = folder + "/libCoolProp.so";
            plain_path = folder + "/" + std::filesystem::path(KELVARN_PLAIN_COOLPROP).filename().string();
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--costs] [--libraries DIR] | --in-turn [--quick] [--libraries DIR] [--baseline DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        const PropertyLibrary plain(plain_path);
        const PropertyLibrary fast(fast_path);
        std::printf("CoolProp %s; plain: %s; fast: %s\n\n", plain.param_string("version").c_str(), plain.path().c_str(), fast.path().c_str());
        if (in_turn) {
            // The baseline's fast library beside ours: each keeps its own
            // states and call cache; both run on the one CoolProp loaded.
            std::unique_ptr<PropertyLibrary> baseline;
            if (!baseline_path.empty()) {
                baseline = std::make_unique<PropertyLibrary>(baseline_path);
                std::printf("baseline: %s\n\n", baseline->path().c_str());
            }
            print_in_turn(fast, baseline.get(), quick ? kQuickSeconds : kMinimumSeconds / 2);
            return 0;
        }
        print_costs(plain, fast, quick ? kQuickSeconds : kMinimumSeconds);
        if (!costs_only) print_tabular_deviations(fast);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "props_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
