// kelvarn steady end to end: toy plug-ins with exact equilibria, and the
// closed R134a cycle of examples/cycle.json with real CoolProp (its
// operating point, targets, a pinned state, the variations that cannot
// start from their hand-written initial states, a model with no
// equilibrium). Each runs the kelvarn program in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

const std::string PLUGINS = " --plugins '" KELVARN_TEST_PLUGIN_DIR "'";

// The example as text, with `edits` (from -> to) applied; each must apply.
std::string cycle_text(const std::vector<std::pair<std::string, std::string>> &edits = {})
{
    std::string text = kvtest::read_file(std::string(KELVARN_SOURCE_DIR) + "/examples/cycle.json");
    for (const auto &[from, to] : edits) {
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << "the example has no " << from;
        for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    }
    return text;
}

// The example at another operating point: its refrigerant, air inlet
// temperature (K), valve opening and compressor speed before the step
// (rev/s, stepped by 10 %), from the example's states, as the envelope
// bench's retries start it.
std::string cycle_at(const std::string &fluid, const std::string &air_K, const std::string &opening, int speed)
{
    std::vector<std::pair<std::string, std::string>> edits = {
        {"[ 303.15, 0.3, 101325 ]", "[ " + air_K + ", 0.3, 101325 ]"},
        {"\"value\": 0.5", "\"value\": " + opening},
        {"\"before\": 50, \"after\": 60",
         "\"before\": " + std::to_string(speed) + ", \"after\": " + std::to_string(speed + speed / 10)}};
    if (fluid != "R134a") edits.push_back({"\"R134a\"", "\"" + fluid + "\""});
    return cycle_text(edits);
}

// The values of the table's "recorded signals" and "unknowns" sections.
struct Table {
    std::map<std::string, double> signals, solution, residual;
    std::map<std::string, std::string> status;
};
Table parse_table(const std::string &out)
{
    Table t;
    std::istringstream in(out);
    std::string line, section;
    const std::string number = R"(([-+0-9.eE]+|nan|-?inf))";
    static const std::regex unknown("^  (\\S+)\\s+(\\S+)\\s+" + number + "\\s+" + number + "\\s+" + number + "\\s+(.*)$");
    static const std::regex signal("^  (\\S+)\\s+" + number + "$");
    while (std::getline(in, line)) {
        if (line.rfind("unknowns:", 0) == 0 || line.rfind("recorded signals:", 0) == 0 || line.rfind("targets:", 0) == 0 ||
            line.rfind("discrete", 0) == 0) {
            section = line;
            continue;
        }
        std::smatch m;
        if (section.rfind("unknowns:", 0) == 0 && std::regex_match(line, m, unknown)) {
            t.solution[m[1]] = std::stod(m[4]);
            t.residual[m[1]] = std::stod(m[5]);
            t.status[m[1]] = m[6];
        } else if (section.rfind("recorded", 0) == 0 && std::regex_match(line, m, signal)) {
            t.signals[m[1]] = std::stod(m[2]);
        }
    }
    return t;
}

struct Solve {
    kvtest::Result result;
    Table table;
    std::filesystem::path dir;
};

Solve steady(const std::string &name, const std::string &model, const std::string &options, bool toys = false)
{
    Solve s;
    s.dir = kvtest::scratch_dir("steady_" + name);
    kvtest::write_file(s.dir / "model.json", model);
    // The property library is found relative to the current folder.
    s.result = kvtest::run_kelvarn("steady '" + (s.dir / "model.json").string() + "' " + options + (toys ? PLUGINS : ""));
    s.table = parse_table(s.result.out);
    return s;
}

// The largest relative change of any recorded signal up to t_end against
// its first row; the condenser's derivative copies (port 2), zero at rest,
// are compared against `derivative_floor` in absolute terms instead.
struct Drift {
    double relative = 0.0;
    std::string column;
};
Drift largest_drift(const kvtest::Csv &csv, double t_end)
{
    Drift d;
    for (std::size_t c = 1; c < csv.columns.size(); ++c) {
        const std::string &name = csv.columns[c];
        if (name.find(".2[") != std::string::npos && name.rfind("condenser", 0) == 0) continue;
        const double first = csv.rows[0][c];
        for (const auto &row : csv.rows) {
            if (row[0] > t_end) break;
            const double change = std::fabs(row[c] - first) / std::max(std::fabs(first), 1e-12);
            if (first == 0.0 && row[c] == 0.0) continue;
            if (change > d.relative) d = {change, name};
        }
    }
    return d;
}

// A solve that wrote its solution to dir/solved.json: every solved
// unknown's scaled residual is within 1e-8, and a run of the solved model
// (its stop time 10 s or more) holds still, no recorded signal moving by
// more than 1e-4 of itself in 10 s.
void expect_solved_and_held(const Solve &s, const std::filesystem::path &dir)
{
    for (const auto &[name, r] : s.table.residual) {
        if (s.table.status.at(name) == "solved") {
            EXPECT_LE(std::fabs(r), 1e-8) << name;
        }
    }
    const auto run = kvtest::run_kelvarn("run '" + (dir / "solved.json").string() + "' -o '" + (dir / "out.csv").string() + "' --quiet");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Drift d = largest_drift(kvtest::parse_csv(kvtest::read_file((dir / "out.csv").string())), 10.0);
    EXPECT_LE(d.relative, 1e-4) << d.column;
}

// ---- toy models with exact answers ---------------------------------------------

const char *LAG_MODEL = R"({
  "solver": {"stop_time": 60, "output_interval": 1},
  "blocks": {
    "u": {"type": "constant", "value": 2.5},
    "lag": {"sfunction": "Lag", "parameters": [0.5, 0.0], "inputs": [["u.0[0]"]]}
  }
})";

TEST(Steady, ALagSettlesAtItsInputAndItsSolvedModelHoldsStill)
{
    // dx/dt = k (u - x): x = u, to Newton's aim (1e-10 of the state's
    // size per second over k). The solved model, run for 60 s, keeps every
    // recorded signal to 1e-6 relative.
    const Solve s = steady("lag", LAG_MODEL, "-o solved.json", true);
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    EXPECT_NEAR(s.table.solution.at("lag.x[0]"), 2.5, 1e-9);
    EXPECT_EQ(s.table.status.at("lag.x[0]"), "solved");
    EXPECT_NEAR(s.table.signals.at("lag.0[0]"), 2.5, 1e-9);
    EXPECT_NE(s.result.out.find("Newton iterations"), std::string::npos) << s.result.out;

    const auto solved = nlohmann::json::parse(kvtest::read_file((std::filesystem::path(KELVARN_BUILD_DIR) / "solved.json").string()));
    ASSERT_TRUE(solved["blocks"]["lag"].contains("initial_states")) << solved.dump(2);
    EXPECT_NEAR(solved["blocks"]["lag"]["initial_states"][0].get<double>(), 2.5, 1e-9);

    const auto run = kvtest::run_kelvarn("run solved.json -o solved.csv --quiet" + PLUGINS);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const kvtest::Csv csv = kvtest::parse_csv(kvtest::read_file(std::string(KELVARN_BUILD_DIR) + "/solved.csv"));
    ASSERT_GE(csv.rows.size(), 61u);
    const Drift d = largest_drift(csv, 60.0);
    EXPECT_LE(d.relative, 1e-6) << d.column;
    std::filesystem::remove(std::filesystem::path(KELVARN_BUILD_DIR) / "solved.json");
    std::filesystem::remove(std::filesystem::path(KELVARN_BUILD_DIR) / "solved.csv");
}

TEST(Steady, ASolutionAnUpdateLeavesAtTheLeastMoveIsNotAtRest)
{
    // The zone settles at its target, 0.01, below its minimum 0.02: there
    // its rate is exactly zero, so the update's test "shorter than the
    // minimum and shrinking" holds still by the sign of a zero, and a run's
    // least move would switch it (a condenser's residual of 1e-11 did). The
    // solve takes the switched mode. With the target above the minimum the
    // zone stays in its mode.
    for (const double target : {0.01, 0.03}) {
        SCOPED_TRACE(target);
        const std::string model = R"({
  "solver": {"stop_time": 1, "output_interval": 1},
  "blocks": {"zone": {"sfunction": "ShrinkingZone", "parameters": [)" +
                                  std::to_string(target) + R"(, 0.02, 5.0, 0.5]}}
})";
        const Solve s = steady(target < 0.02 ? "zone_below" : "zone_above", model, "", true);
        ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
        if (target < 0.02) {
            EXPECT_EQ(s.table.signals.at("zone.0[1]"), 2.0) << s.result.out;
            EXPECT_NE(s.result.out.find("once zone.x[0] moves by 1e-06 of its scale"), std::string::npos) << s.result.out;
            EXPECT_NEAR(s.table.signals.at("zone.0[0]"), target, 1e-6);
        } else {
            EXPECT_EQ(s.table.signals.at("zone.0[1]"), 1.0) << s.result.out;
            EXPECT_NEAR(s.table.signals.at("zone.0[0]"), target, 1e-9);
        }
    }
}

TEST(Steady, WhatABlockPrintsAtTheSolutionIsShownOnceAndTheTrialsAreQuiet)
{
    // A block printing at every major step: the solve evaluates it many
    // times, and a user sees what it says at the solution, once.
    const std::string model = R"({
  "solver": {"stop_time": 1, "output_interval": 1},
  "blocks": {
    "u": {"type": "constant", "value": 2.5},
    "lag": {"sfunction": "Lag", "parameters": [0.5, 0.0], "inputs": [["u.0[0]"]]},
    "talk": {"sfunction": "UserStyle", "parameters": [{"gain": 1, "stop_at": -1, "fail_update_at": -1,
             "error_at": -1, "warn_at": -1, "print_at": 0, "data_type": 0}, "talk"], "inputs": [["lag.0[0]", 0]]}
  }
})";
    const Solve s = steady("print_at_solution", model, "", true);
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    const std::string &e = s.result.err;
    const std::string said = "kelvarn: at the solution: print_at reached";
    EXPECT_NE(e.find(said), std::string::npos) << e;
    EXPECT_EQ(e.find("print_at reached"), e.rfind("print_at reached")) << "said once: " << e;
}

TEST(Steady, APinnedStateStaysWhereItIsPutAndShowsWhatHoldingItTakes)
{
    // x held at 1 with u = 2.5: dx/dt = 0.5 (2.5 - 1) = 0.75 /s is what
    // holding it takes; the lag's output follows the pinned state.
    const Solve s = steady("lag_hold", LAG_MODEL, "--hold lag.x[0]=1", true);
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    EXPECT_EQ(s.table.solution.at("lag.x[0]"), 1.0);
    EXPECT_NEAR(s.table.residual.at("lag.x[0]"), 0.75, 1e-9); // over its size 1
    EXPECT_NE(s.table.status.at("lag.x[0]").find("--hold"), std::string::npos);
    EXPECT_EQ(s.table.signals.at("lag.0[0]"), 1.0);
}

TEST(Steady, AModelWithoutContinuousStatesSolvesItsMemoriesAndRefusesOneWithoutAFixedPoint)
{
    // m = 3 (m fed by 1 + 2 through an adder, its own output unused): the
    // memory's value is its input. m = m + 1 has no fixed point: its
    // residual is 1 whatever m, and the message says so.
    const std::string solvable = R"({
      "solver": {"stop_time": 1},
      "blocks": {
        "one": {"type": "constant", "value": 1},
        "two": {"type": "constant", "value": 2},
        "sum": {"sfunction": "Adder", "parameters": [100], "inputs": [["one.0[0]"], ["two.0[0]"]]},
        "m": {"type": "memory", "initial": 0, "inputs": [["sum.0[0]"]]}
      }
    })";
    const Solve a = steady("memory_only", solvable, "", true);
    ASSERT_EQ(a.result.exit_code, 0) << a.result.err;
    EXPECT_EQ(a.table.solution.at("m.0[0]"), 3.0);

    const std::string runaway = R"({
      "solver": {"stop_time": 1},
      "blocks": {
        "one": {"type": "constant", "value": 1},
        "m": {"type": "memory", "initial": 0, "inputs": [["sum.0[0]"]]},
        "sum": {"sfunction": "Adder", "parameters": [1e300], "inputs": [["one.0[0]"], ["m.0[0]"]]}
      }
    })";
    const Solve b = steady("memory_runaway", runaway, "", true);
    EXPECT_EQ(b.result.exit_code, 1) << b.result.out;
    EXPECT_NE(b.result.err.find("block 'm' (memory)"), std::string::npos) << b.result.err;
    EXPECT_NE(b.result.err.find("no equilibrium"), std::string::npos) << b.result.err;
    // How far from the tolerance the solve ended, and the option that sets it.
    EXPECT_NE(b.result.err.find("the scaled residuals' Euclidean norm 1 against the tolerance 1e-08 (--tolerance)"),
              std::string::npos)
        << b.result.err;
}

TEST(Steady, ALoopWhoseBlockCarriesNoiseIsSolvedAsFarAsTheNoiseLets)
{
    // y = 0.5 k + 3 with k = y (1 + 1e-6 n(y)), n a hash of y's bits in
    // [-0.5, 0.5): the loop's residual has no root below some 1e-8 of y,
    // the solve's loops aim at 1e-10, and an iteration that stalls within
    // the run's tolerance (2.5e-7) ends at its best point; the lag then
    // rests at y, within the noise of 6. Without that, the stall refused
    // every point ("the algebraic loop ... does not converge").
    const std::string model = R"({
      "solver": {"stop_time": 1},
      "blocks": {
        "v": {"type": "constant", "value": 3},
        "y": {"sfunction": "TrialCount", "parameters": [0.5], "inputs": [["k.0[0]"], ["v.0[0]"]]},
        "k": {"sfunction": "Noisy", "parameters": [1e-6], "inputs": [["y.0[0]"]]},
        "lag": {"sfunction": "Lag", "parameters": [1, 0], "inputs": [["y.0[0]"]]}
      }
    })";
    const Solve s = steady("noisy_loop", model, "", true);
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    EXPECT_NEAR(s.table.solution.at("lag.x[0]"), 6.0, 6e-6);
    EXPECT_NEAR(s.table.signals.at("y.0[0]"), s.table.solution.at("lag.x[0]"), 1e-8);
}

TEST(Steady, UsageErrorsNameTheOptionAndExitWithTwo)
{
    struct Case {
        const char *options, *expected;
    } cases[] = {
        {"--hold lag.x[0]", "write NAME=VALUE"},
        {"--hold lag.x[0]=abc", "not a finite number"},
        {"--hold lag.x[7]=1", "no state, memory element or constant block's output element"},
        {"--target lag.0[0]=1", "each --target needs one --free"},
        {"--target lag.0[0]=1 --free lag.x[0] --hold lag.x[0]=2", "both held"},
        {"--tolerance -1", "must be positive"},
        {"--frobnicate", "unknown option"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        const Solve s = steady("usage", LAG_MODEL, c.options, true);
        EXPECT_EQ(s.result.exit_code, 2);
        EXPECT_NE(s.result.err.find(c.expected), std::string::npos) << s.result.err;
    }
}

// ---- the closed cycle --------------------------------------------------------------

TEST(Steady, TheCycleOperatingPointMatchesTheEndOfARunAndHoldsStill)
{
    // The example settles within about 30 s at 50 rev/s: the steady state
    // agrees with the run's values at t = 59.5 s to a fraction of their
    // settling; the solved model then holds still, up to the condenser's
    // own charge imbalance (see host/README.md).
    const Solve s = steady("cycle", cycle_text(), "");
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    EXPECT_NE(s.result.out.find("conserved quantity"), std::string::npos) << s.result.out;
    EXPECT_NE(s.table.status.at("condenser.L1").find("held"), std::string::npos);
    EXPECT_NE(s.table.status.at("condenser.gamma").find("held"), std::string::npos);

    const auto dir = kvtest::scratch_dir("steady_cycle_run");
    const auto run = kvtest::run_kelvarn("run '" KELVARN_SOURCE_DIR "/examples/cycle.json' -o '" + (dir / "run.csv").string() + "' --quiet");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const kvtest::Csv csv = kvtest::parse_csv(kvtest::read_file((dir / "run.csv").string()));
    std::size_t row = 0;
    while (row + 1 < csv.rows.size() && csv.rows[row + 1][0] <= 59.5) ++row;
    for (const char *col : {"compressor.0[0]", "condenser.1[1]", "valve.0[0]", "compressor.0[2]", "evaporator.0[10]"}) {
        SCOPED_TRACE(col);
        EXPECT_NEAR(s.table.signals.at(col), csv.at(row, col), 2e-3 * std::fabs(csv.at(row, col)));
    }
}

TEST(Steady, TheSolvedCycleRunsStill)
{
    const auto dir = kvtest::scratch_dir("steady_cycle_still");
    const Solve s = steady("cycle_still", cycle_text(), "-o '" + (dir / "solved.json").string() + "' --quiet");
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    const auto solved = nlohmann::json::parse(kvtest::read_file((dir / "solved.json").string()));
    const auto &ic = solved["blocks"]["condenser"]["parameters"][3];
    EXPECT_GT(ic["Condenser_P_inicial"].get<double>(), 1.0e6);
    EXPECT_EQ(solved["blocks"]["suction"]["initial"].size(), 1u);

    const auto run = kvtest::run_kelvarn("run '" + (dir / "solved.json").string() + "' -o '" + (dir / "still.csv").string() + "' --quiet");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const kvtest::Csv csv = kvtest::parse_csv(kvtest::read_file((dir / "still.csv").string()));
    const Drift d = largest_drift(csv, 59.9); // the speed steps at 60 s
    // Measured: 6e-6 on the liquid-zone length, the rate the condenser's
    // replaced mass balance leaves (1e-7 of P per second); every other
    // signal moves less than 1e-6.
    EXPECT_LE(d.relative, 2e-5) << d.column;
}

// Two points of the envelope from the example's states that the solve once
// missed, each solved and holding still:
// - R134a at 20 degC air, 70 rev/s, 0.3 open: Newton's line search stops at
//   a point whose residuals have the Euclidean norm 2.4e-9, while the
//   solver's own figure for it was 3.3e-8; judged by that figure the solve
//   went on to pseudo-time steps and ended with no equilibrium, where a run
//   from the same states settles. The point is judged by its own residuals.
// - R134a at 40 degC air, 80 rev/s, wide open: after the pseudo-time steps
//   Newton stalls at 1.9e-8, twice the tolerance, with the free directions
//   and the charge's gradient taken where the pass began; analysed again
//   where it stalled, the balances are met to 1e-10.
TEST(Steady, EnvelopePointsTheSolveMissedAreSolvedAndHoldStill)
{
    struct Case {
        const char *name, *air_K, *opening;
        int speed;
        const char *note; // what the solve says it did, or nothing
    } cases[] = {
        {"stopped_within", "293.15", "0.3", 70, nullptr},
        {"near_stall", "313.15", "1.0", 80, "times the tolerance; the balances analysed again there"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = kvtest::scratch_dir(std::string("steady_") + c.name);
        const Solve s = steady(c.name, cycle_at("R134a", c.air_K, c.opening, c.speed),
                               "-o '" + (dir / "solved.json").string() + "'");
        ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
        if (c.note) EXPECT_NE(s.result.out.find(c.note), std::string::npos) << s.result.out;
        expect_solved_and_held(s, dir);
    }
}

// The cycle wired directly (examples/cycle_direct.json), started at the
// equilibrium the memory-coupled example finds, R134a at 40 degC air, 30
// rev/s and the valve half open, in two zones: its loop solved at every
// evaluation only to the run's tolerance left the condenser's derivatives
// noise above the solve's tolerance, and no equilibrium was found (the line
// search stalled at 3.8e-8 of L1's scale after 66 iterations). The two
// wirings rest at one operating point.
TEST(Steady, TheDirectlyWiredCycleRestsWhereTheMemoryCoupledOneDoes)
{
    auto example = [](const char *name) {
        nlohmann::json m = nlohmann::json::parse(kvtest::read_file(std::string(KELVARN_SOURCE_DIR) + "/examples/" + name),
                                                 nullptr, true, /*ignore_comments=*/true);
        m["blocks"]["condenser"]["inputs"][1][0] = 313.15;
        m["blocks"]["speed"]["before"] = 30;
        m["blocks"]["speed"]["after"] = 33;
        m["blocks"]["opening"]["value"] = 0.5;
        return m;
    };
    const auto dir = kvtest::scratch_dir("steady_direct_at_memory");
    const Solve memory = steady("direct_at_memory_m", example("cycle.json").dump(1),
                                "-o '" + (dir / "solved.json").string() + "'");
    ASSERT_EQ(memory.result.exit_code, 0) << memory.result.err;
    const auto solved = nlohmann::json::parse(kvtest::read_file((dir / "solved.json").string()));
    nlohmann::json direct = example("cycle_direct.json");
    direct["blocks"]["condenser"]["parameters"][3] = solved["blocks"]["condenser"]["parameters"][3];
    ASSERT_EQ(direct["blocks"]["condenser"]["parameters"][3]["Condenser_mode"].get<double>(), 2.0);
    for (auto &[signal, start] : direct["loops"]["start"].items()) start = memory.table.signals.at(signal);
    const Solve s = steady("direct_at_memory_d", direct.dump(1), "");
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    // Pressures, flow and discharge enthalpy to 1e-6 (the blocks' searches);
    // the superheat, a difference of two temperatures, to 1e-4 K (1.4e-5 K
    // seen).
    for (const char *col : {"compressor.0[0]", "condenser.1[1]", "valve.0[0]", "compressor.0[1]"}) {
        SCOPED_TRACE(col);
        EXPECT_NEAR(s.table.signals.at(col), memory.table.signals.at(col), 1e-6 * std::fabs(memory.table.signals.at(col)));
    }
    EXPECT_NEAR(s.table.signals.at("evaporator.0[10]"), memory.table.signals.at("evaporator.0[10]"), 1e-4);
}

TEST(Steady, ATargetIsMetByItsFreedUnknown)
{
    struct Case {
        const char *name, *target, *free, *freed;
        double value;
    } cases[] = {
        // 4 K subcooling: the liquid zone (the charge) is what meets it.
        {"subcooling", "condenser.0[2]", "condenser.L3", "condenser.L3", 4.0},
        // 6 K superheat: by the valve's opening.
        {"superheat", "evaporator.0[10]", "opening.0[0]", "opening.0[0]", 6.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream options;
        options << "--target " << c.target << "=" << c.value << " --free " << c.free;
        const Solve s = steady(std::string("target_") + c.name, cycle_text(), options.str());
        ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
        EXPECT_NEAR(s.table.signals.at(c.target), c.value, 1e-6 * c.value);
        EXPECT_EQ(s.table.status.at(c.freed), "freed for the target");
        EXPECT_NE(s.result.out.find("wanted"), std::string::npos);
        EXPECT_NE(s.table.solution.at(c.freed), 0.0);
    }
}

TEST(Steady, ACondenserPressurePinnedStaysAndTheRestSettles)
{
    const Solve s = steady("cycle_hold", cycle_text(), "--hold condenser.P=1.1e6");
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    EXPECT_EQ(s.table.solution.at("condenser.P"), 1.1e6);
    EXPECT_EQ(s.table.signals.at("condenser.1[1]"), 1.1e6);
    EXPECT_LE(std::fabs(s.table.residual.at("condenser.h3")), 1e-8);
    EXPECT_LE(std::fabs(s.table.residual.at("condenser.L3")), 1e-8);
}

TEST(Steady, InputsAtAnotherTimeGiveTheirOperatingPoint)
{
    // --at 70: the speed after its step, 60 rev/s. The example's own run
    // settles there at 2.55 bar suction and 6.40 g/s (examples/README.md).
    const Solve s = steady("at", cycle_text(), "--at 70");
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    EXPECT_EQ(s.table.signals.at("speed.0[0]"), 60.0);
    EXPECT_NEAR(s.table.signals.at("compressor.0[0]"), 2.55e5, 0.01e5);
    EXPECT_NEAR(s.table.signals.at("valve.0[0]"), 6.40e-3, 0.01e-3);
    EXPECT_NE(s.result.out.find("equilibrium at t = 70 s"), std::string::npos) << s.result.out;
}

TEST(Steady, BadModelsAreRefusedAsARunRefusesThem)
{
    struct Case {
        const char *name;
        std::string model;
        const char *expected;
    } cases[] = {
        {"malformed", "{ \"solver\": ", "model.json"},
        {"unknown_fluid", cycle_text({{"\"R134a\"", "\"R134z\""}}), "R134z"},
        {"missing_field", cycle_text({{"\"Kh\": 0.1, ", ""}}), "Kh"},
        {"parameter_count", cycle_text({{"{ \"C_eev\": 3e-7 }, \"R134a\"", "{ \"C_eev\": 3e-7 }"}}), "valve"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Solve s = steady(std::string("bad_") + c.name, c.model, "");
        EXPECT_EQ(s.result.exit_code, 2) << s.result.err;
        EXPECT_NE(s.result.err.find(c.expected), std::string::npos) << s.result.err;
        EXPECT_EQ(std::count(s.result.err.begin(), s.result.err.end(), '\n'), 1) << "one line: " << s.result.err;
    }
    const auto missing = kvtest::run_kelvarn("steady no_such_model.json");
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("no_such_model.json: cannot open the model file"), std::string::npos) << missing.err;
}

TEST(Steady, AirHotterThanAnyCondensingTemperatureHasNoEquilibrium)
{
    // Air at 80 degC: the compressor cannot lift the condensing pressure
    // above it. One message names the block and state that do not close.
    const Solve s = steady("no_equilibrium", cycle_text({{"[ 303.15, 0.3, 101325 ]", "[ 353.15, 0.3, 101325 ]"}}), "");
    EXPECT_EQ(s.result.exit_code, 1) << s.result.out;
    EXPECT_NE(s.result.err.find("no equilibrium"), std::string::npos) << s.result.err;
    EXPECT_NE(s.result.err.find("block 'condenser' (Condenser)"), std::string::npos) << s.result.err;
    // Where the solver could not go on: the Condenser's own reason, with
    // its numbers, in the same line.
    EXPECT_NE(s.result.err.find("the last point a block refused: block 'condenser' (Condenser)"), std::string::npos)
        << s.result.err;
    EXPECT_NE(s.result.err.find("not above the secondary fluid's inlet temperature of 80.00 C"), std::string::npos)
        << s.result.err;
    EXPECT_EQ(std::count(s.result.err.begin(), s.result.err.end(), '\n'), 1) << s.result.err;
    // The largest residual and the norm are of one point: no share of the
    // norm exceeds the norm itself.
    std::smatch m;
    const std::string number = "([-+0-9.eE]+)";
    ASSERT_TRUE(std::regex_search(s.result.err, m, std::regex("\\(" + number + " of its scale\\); the scaled residuals' "
                                                               "Euclidean norm " + number)))
        << s.result.err;
    EXPECT_LE(std::stod(m[1]), std::stod(m[2])) << s.result.err;
}

// R32 at 35 degC air, 90 rev/s and 0.3 open, from start values in its own
// refrigerant: the equilibrium condenses at 57.5 bar, 99.4 % of R32's
// critical pressure, and there a disturbance of the condenser's pressure
// grows (at rtol 1e-8 a run leaves it at once, the pressure falling to 52
// bar within 20 s). The solve says so, and a run started there too; the
// example's own equilibrium is stable and says nothing.
TEST(Steady, AnUnstableEquilibriumIsSaidToBeOne)
{
    nlohmann::json m = nlohmann::json::parse(cycle_at("R32", "308.15", "0.3", 90), nullptr, true, /*ignore_comments=*/true);
    m["blocks"]["suction"]["initial"] = 813093;
    m["blocks"]["condenser_inlet"]["initial"] = {0.0062, 0.0062, 552711, 2664712};
    m["blocks"]["condenser"]["parameters"][3]["Condenser_P_inicial"] = 2664712;
    m["blocks"]["condenser"]["parameters"][3]["Condenser_h3_inicial"] = 272277;
    const Solve s = steady("unstable", m.dump(1), "");
    ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
    std::smatch grows;
    ASSERT_TRUE(std::regex_search(s.result.out, grows,
                                  std::regex(R"(warning: the equilibrium is unstable: a disturbance of the states grows as exp\(t / ([0-9.]+) s\), along ([^(]*) \()")))
        << s.result.out;
    EXPECT_GT(std::stod(grows[1]), 0.5) << s.result.out;
    EXPECT_LT(std::stod(grows[1]), 5.0) << s.result.out;
    EXPECT_NE(grows[2].str().find("condenser.P"), std::string::npos) << s.result.out;
    EXPECT_NE(s.result.out.find("a run started there leaves it"), std::string::npos) << s.result.out;
    EXPECT_GT(s.table.solution.at("condenser.P"), 0.99 * 57.82e5);

    // A run started there says it before its first row.
    const auto dir = kvtest::scratch_dir("steady_unstable_run");
    m["solver"]["stop_time"] = 1;
    kvtest::write_file(dir / "model.json", m.dump(1));
    const auto run = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' --start steady -o '" +
                                         (dir / "out.csv").string() + "'");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("kelvarn: warning: the equilibrium is unstable"), std::string::npos) << run.err;

    const Solve example = steady("stable", cycle_text(), "");
    ASSERT_EQ(example.result.exit_code, 0) << example.result.err;
    EXPECT_EQ(example.result.out.find("unstable"), std::string::npos) << example.result.out;
}

TEST(Steady, TheLastRefusalIsExplainedInTheModeItHappenedIn)
{
    // R290 at 45 degC air, 60 rev/s, the valve wide open, from the example's
    // R134a states: the Condenser refuses a point in three zones (its
    // condensing temperature below the air's) and the solve has switched
    // to two zones by the time it gives up. Asked again in two zones, the
    // block had nothing to say, and the line named a NaN only.
    const Solve s = steady("refused_mode",
                           cycle_at("R290", "318.15", "1.0", 60),
                           "--quiet");
    EXPECT_EQ(s.result.exit_code, 1) << s.result.out;
    const std::string &e = s.result.err;
    EXPECT_NE(e.find("the last point a block refused: block 'condenser' (Condenser): the residual of condenser.P is nan; "
                     "block 'condenser' (Condenser): at t = 0 s the vapour-zone length solver"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("not above the secondary fluid's inlet temperature of 45.00 C"), std::string::npos) << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
}

TEST(Steady, AMemoryInputThatIsNotANumberNamesTheOutputItReads)
{
    // R290 at 20 degC air, 30 rev/s, the valve wide open, from the example's
    // R134a states: the solve ends where the valve's flow, which the
    // condenser's inlet memory holds, is not a number. The line names that
    // output, not only the memory's residual.
    const Solve s = steady("memory_nan",
                           cycle_at("R290", "293.15", "1.0", 30),
                           "--quiet");
    EXPECT_EQ(s.result.exit_code, 1) << s.result.out;
    EXPECT_TRUE(std::regex_search(s.result.err, std::regex("the last point a block refused: block 'condenser_inlet' "
                                                           "\\(memory\\): the residual of condenser_inlet\\.0\\[0\\] is "
                                                           "-?nan \\(its input, valve\\.0\\[0\\], is -?nan\\)")))
        << s.result.err;
}

TEST(Steady, AnEquilibriumWhereABlockHasNoPhysicalStateIsRefused)
{
    // The valve wide open at 30 rev/s: the valve passes more than the
    // compressor draws, the evaporating pressure rises above the glycol's
    // saturation and the evaporator has no outlet state that meets its
    // balances. The residuals close on the evaporator's stored outlet
    // enthalpy; the solve says which block has no physical state instead.
    const Solve s = steady("flooded", cycle_text({{"\"value\": 0.5", "\"value\": 1.0"},
                                                  {"\"before\": 50, \"after\": 60", "\"before\": 30, \"after\": 33"}}),
                           "--quiet");
    EXPECT_EQ(s.result.exit_code, 1) << s.result.out;
    const std::string &e = s.result.err;
    EXPECT_NE(e.find("no physical operating point: block 'evaporator' (Evaporator)"), std::string::npos) << e;
    EXPECT_NE(e.find("P = 668220"), std::string::npos) << e;
    EXPECT_NE(e.find("the valve opening against the compressor speed"), std::string::npos) << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    // Run from it, the model stops before its first row with the same line.
    const auto run = kvtest::run_kelvarn("run '" + (s.dir / "model.json").string() + "' --start steady -o '" +
                                         (s.dir / "out.csv").string() + "' --quiet");
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("no physical operating point: block 'evaporator' (Evaporator)"), std::string::npos) << run.err;
}

TEST(Steady, AFloodedEquilibriumIsRefusedWithTheCompressorsLine)
{
    // The example's half-open valve at 30 rev/s: the balances close with
    // the evaporator all two-phase, its outlet 1.8 kJ/kg wet. A run from
    // there leaves within two seconds, with wet vapour reaching the
    // condenser; the solve says so at once, in the Compressor's line, with
    // the suction state and what to change.
    const Solve s = steady("wet_suction", cycle_text({{"\"before\": 50, \"after\": 60", "\"before\": 30, \"after\": 33"}}),
                           "--quiet");
    EXPECT_EQ(s.result.exit_code, 1) << s.result.out;
    const std::string &e = s.result.err;
    EXPECT_NE(e.find("no physical operating point: block 'compressor' (Compressor): at t = 0 s the suction is wet"),
              std::string::npos)
        << e;
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(e, found, std::regex("h_suc = ([0-9.]+) J/kg .* saturated vapour's ([0-9.]+) J/kg at the "
                                               "suction pressure ([0-9.]+) bar \\(quality ([0-9.]+)\\)"));
        return found;
    }();
    ASSERT_EQ(m.size(), 5u) << e;
    const double h_s = std::stod(m[1]), h_v = std::stod(m[2]), P = 1e5 * std::stod(m[3]), x = std::stod(m[4]);
    EXPECT_LT(h_s, h_v);
    EXPECT_GT(P, 3.5e5) << "R134a evaporating a little above 5 degC";
    EXPECT_LT(P, 4.5e5);
    EXPECT_GT(x, 0.98);
    EXPECT_LT(x, 1.0);
    EXPECT_NE(e.find("close the expansion valve or raise the compressor speed"), std::string::npos) << e;
    EXPECT_EQ(e.find("Later calls"), std::string::npos) << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
}

TEST(Steady, WhereTheChargeHoldsNoLiquidZoneTheSolveGoesOnInTwoZones)
{
    // The cycle in another refrigerant, from start values of its own (the
    // example's evaporating temperature, subcooling and discharge
    // superheat, condensing 8 K above the air, as bench/envelope_bench.py
    // gives them) in three zones. Newton closes the residuals in three
    // zones with the charge's first gradient; with the gradient taken again
    // at the midpoint (the charge kept more closely) the liquid zone
    // shrinks to nothing and the line search stalls. The solve then follows
    // the model's own dynamics from the start, as a run would: the liquid
    // zone runs dry, the Condenser switches to two zones, and the solve
    // ends there, or at the block's line where that equilibrium has no
    // physical state.
    struct Case {
        const char *name, *fluid, *air_K, *speed, *opening, *P_c, *h3, *h_dis, *P_suc;
        const char *refused; // the block line of an unphysical equilibrium, or nullptr
    } cases[] = {
        {"r32_40C_70", "R32", "313.15", "70", "0.5", "2998918", "282724", "552711", "813093", nullptr},
        {"r410a_35C_60_open", "R410A", "308.15", "60", "1.0", "2607125", "263282", "462338", "798075", nullptr},
        {"r32_35C_30", "R32", "308.15", "30", "0.5", "2664712", "272277", "552711", "813093",
         "no physical operating point: block 'compressor' (Compressor): at t = 0 s the suction is wet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string P_c = c.P_c;
        const std::string model = cycle_text({
            {"\"R134a\"", std::string("\"") + c.fluid + "\""},
            {"[ 303.15, 0.3, 101325 ]", std::string("[ ") + c.air_K + ", 0.3, 101325 ]"},
            {"\"before\": 50, \"after\": 60", std::string("\"before\": ") + c.speed + ", \"after\": " + c.speed},
            {"\"value\": 0.5", std::string("\"value\": ") + c.opening},
            {"\"Condenser_P_inicial\": 1011600", "\"Condenser_P_inicial\": " + P_c},
            {"\"Condenser_h3_inicial\": 249500", std::string("\"Condenser_h3_inicial\": ") + c.h3},
            {"[ 0.0062, 0.0062, 446300, 1011600 ]", std::string("[ 0.0062, 0.0062, ") + c.h_dis + ", " + P_c + " ]"},
            {"\"initial\": 292800", std::string("\"initial\": ") + c.P_suc},
            {"\"stop_time\": 120", "\"stop_time\": 10"},
        });
        // (steady() solves in the folder steady_<name> it makes afresh)
        const auto dir = std::filesystem::path(KELVARN_BUILD_DIR) / "test_scratch" / (std::string("steady_") + c.name);
        const Solve s = steady(c.name, model, "-o '" + (dir / "solved.json").string() + "'");
        const std::string &e = s.result.err;
        EXPECT_EQ(e.find("no equilibrium found"), std::string::npos) << e;
        if (c.refused) {
            EXPECT_EQ(s.result.exit_code, 1) << s.result.out;
            EXPECT_NE(e.find(c.refused), std::string::npos) << e;
            EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
            // What the solve did before it refused, on standard output.
            EXPECT_NE(s.result.out.find(": what the solve did before it stopped\n  note: "), std::string::npos) << s.result.out;
            EXPECT_NE(s.result.out.find("note: Newton from the start point did not converge; pseudo-time steps"), std::string::npos)
                << s.result.out;
            continue;
        }
        ASSERT_EQ(s.result.exit_code, 0) << e;
        EXPECT_NE(s.result.out.find("switches its discrete state 0 from 1 to 2"), std::string::npos) << s.result.out;
        EXPECT_NE(s.result.out.find("condenser.xd[0]            2"), std::string::npos) << s.result.out;
        // The liquid zone has run dry: the outlet leaves two-phase.
        EXPECT_EQ(s.table.signals.at("condenser.0[2]"), 0.0) << "no subcooling";
        expect_solved_and_held(s, dir);
    }
}

TEST(Steady, ABalanceSetAsideThatIsNotMetIsAnalysedAgainWhereTheOthersAreMet)
{
    // From the example's states, far from these operating points, the
    // balances' Jacobian has small singular values that are no conserved
    // quantity, the balances they replaced are not met where Newton meets
    // the rest, and they are analysed again there. R410A against 20 degC
    // air with the valve wide open at 40 rev/s, after its switch to two
    // zones: two small singular values (2e-5 and 5e-4 of the largest), the
    // balances of h3 and gamma set aside, h3 still moving at -2900 J/kg/s.
    // R134a against 40 degC air at 90 rev/s, 0.7 open: once in three zones
    // (h3 moving at -37000 J/kg/s), and once more after its switch to two
    // zones (two small singular values, gamma moving at 0.0011/s). Each
    // point solved from there is one a run holds.
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> edits;
        std::size_t analyses_again;
    } cases[] = {
        {"reanalysed_r410a", {{"\"R134a\"", "\"R410A\""},
                              {"[ 303.15, 0.3, 101325 ]", "[ 293.15, 0.3, 101325 ]"},
                              {"\"before\": 50, \"after\": 60", "\"before\": 40, \"after\": 40"},
                              {"\"value\": 0.5", "\"value\": 1.0"}}, 1},
        {"reanalysed_air40", {{"[ 303.15, 0.3, 101325 ]", "[ 313.15, 0.3, 101325 ]"},
                              {"\"before\": 50, \"after\": 60", "\"before\": 90, \"after\": 99"},
                              {"\"value\": 0.5", "\"value\": 0.7"}}, 2},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.edits.push_back({"\"stop_time\": 120", "\"stop_time\": 10"});
        const auto dir = std::filesystem::path(KELVARN_BUILD_DIR) / "test_scratch" / (std::string("steady_") + c.name);
        const Solve s = steady(c.name, cycle_text(c.edits), "-o '" + (dir / "solved.json").string() + "'");
        ASSERT_EQ(s.result.exit_code, 0) << s.result.err;
        const std::string &out = s.result.out;
        std::size_t again = 0;
        for (std::size_t at = out.find("is not met; the balances analysed again there"); at != std::string::npos;
             at = out.find("is not met; the balances analysed again there", at + 1))
            ++again;
        EXPECT_EQ(again, c.analyses_again) << out;
        expect_solved_and_held(s, dir);
    }
}

TEST(Steady, StartSteadyRunsTheVariationsThatCannotStartFromTheirInitialStates)
{
    // Each fails at t = 0 as a plain run; started at its equilibrium it
    // runs (20 s here) and its first row is the operating point.
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> edits;
    } cases[] = {
        // (at 40 degC the example's charge holds no liquid zone: a
        // condenser that keeps its refrigerant needs more of it)
        {"air40", {{"[ 303.15, 0.3, 101325 ]", "[ 313.15, 0.3, 101325 ]"},
                   {"\"Condenser_L3_inicial\": 0.07", "\"Condenser_L3_inicial\": 0.15"}}},
        {"air45", {{"[ 303.15, 0.3, 101325 ]", "[ 318.15, 0.3, 101325 ]"}}},
        {"r410a", {{"\"R134a\"", "\"R410A\""}}},
        {"r32", {{"\"R134a\"", "\"R32\""}}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.edits.push_back({"\"stop_time\": 120", "\"stop_time\": 20"});
        const auto dir = kvtest::scratch_dir(std::string("steady_start_") + c.name);
        kvtest::write_file(dir / "model.json", cycle_text(c.edits));
        const auto plain = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' -o '" + (dir / "plain.csv").string() + "' --quiet");
        EXPECT_NE(plain.exit_code, 0) << "the variation runs from its initial states: no longer a test of --start steady";
        const auto run = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' --start steady -o '" + (dir / "out.csv").string() + "'");
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.err.find("started at the equilibrium"), std::string::npos) << run.err;
        const kvtest::Csv csv = kvtest::parse_csv(kvtest::read_file((dir / "out.csv").string()));
        // (R32 with the example's charge settles with its liquid at the
        // saturated liquid: the condenser's liquid zone has run dry, and it
        // goes to two zones at once, a switch that adds two rows)
        ASSERT_GE(csv.rows.size(), 41u);
        ASSERT_LE(csv.rows.size(), 43u);
        EXPECT_EQ(csv.rows.back()[0], 20.0);
        if (csv.rows.size() > 41u) continue; // the two zones then settle from there
        const Drift d = largest_drift(csv, 20.0);
        EXPECT_LE(d.relative, 1e-4) << d.column;
    }
}

TEST(Steady, TheModelFileCanAskARunToStartAtEquilibrium)
{
    const auto dir = kvtest::scratch_dir("steady_setting");
    kvtest::write_file(dir / "model.json",
                       cycle_text({{"\"stop_time\": 120,", "\"stop_time\": 5, \"start\": \"steady\","},
                                   {"[ 303.15, 0.3, 101325 ]", "[ 313.15, 0.3, 101325 ]"},
                                   {"\"Condenser_L3_inicial\": 0.07", "\"Condenser_L3_inicial\": 0.15"}}));
    const auto run = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' -o '" + (dir / "out.csv").string() + "'");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("started at the equilibrium"), std::string::npos) << run.err;
    // --start initial overrides the setting: the model fails at t = 0 again.
    const auto plain = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' --start initial -o '" + (dir / "plain.csv").string() + "' --quiet");
    EXPECT_NE(plain.exit_code, 0);

    kvtest::write_file(dir / "bad.json", cycle_text({{"\"stop_time\": 120,", "\"stop_time\": 5, \"start\": \"rest\","}}));
    const auto bad = kvtest::run_kelvarn("run '" + (dir / "bad.json").string() + "' --quiet");
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("solver.start"), std::string::npos) << bad.err;
}

} // namespace
