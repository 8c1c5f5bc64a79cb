// The host's integration of continuous states, with toy plug-ins whose
// answers are exact: a first-order lag, a linear oscillator, a state reset
// in mdlUpdate, a state written in mdlDerivatives, a block that logs every
// call, a derivative that turns NaN. Each runs the kelvarn program on a
// model file and reads the CSV it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

using kvtest::Csv;

struct ModelRun {
    kvtest::Result result;
    Csv csv;
    std::filesystem::path dir;
};

// Runs `model` (JSON text) in a scratch folder of its own with the toy
// plug-ins; the results go to out.csv there.
ModelRun run_model(const std::string &name, const std::string &model, const std::string &options = "--quiet")
{
    ModelRun run;
    run.dir = kvtest::scratch_dir("dynamics_" + name);
    kvtest::write_file(run.dir / "model.json", model);
    run.result = kvtest::run_kelvarn("run model.json -o out.csv " + options + " --plugins '" KELVARN_TEST_PLUGIN_DIR "'",
                                     run.dir.string());
    run.csv = kvtest::parse_csv(kvtest::read_file((run.dir / "out.csv").string()));
    return run;
}

// The numbers of the closing summary line.
struct Summary {
    long major_steps = -1, rhs_evaluations = -1, restarts = -1;
};
Summary parse_summary(const std::string &err)
{
    Summary s;
    std::smatch m;
    static const std::regex line(R"((\d+) major steps, (\d+) right-hand-side evaluations .*, (\d+) restarts)");
    if (std::regex_search(err, m, line)) {
        s.major_steps = std::stol(m[1]);
        s.rhs_evaluations = std::stol(m[2]);
        s.restarts = std::stol(m[3]);
    }
    return s;
}

// A solver object for a model file: {"stop_time": ..., <extra>}.
std::string solver(double stop_time, const std::string &extra)
{
    std::ostringstream s;
    s.precision(17);
    s << R"("solver": {"stop_time": )" << stop_time << (extra.empty() ? "" : ", ") << extra << "}";
    return s.str();
}

TEST(HostDynamics, FirstOrderLagMatchesTheDecayAndTheMethodsOwnRecursion)
{
    // dx/dt = -k x, x(0) = 1. CVODE: within a small multiple of its
    // tolerance of exp(-k t). Euler and RK4 with step h: exactly their own
    // recursion x_n = R(k h)^n, R(z) = 1 - z for Euler and the Taylor
    // polynomial of exp(-z) to degree 4 for RK4.
    const double k = 2.0, h = 0.1, rtol = 1e-8;
    const auto euler = [](double z) { return 1.0 - z; };
    const auto rk4 = [](double z) { return 1.0 - z + z * z / 2.0 - z * z * z / 6.0 + z * z * z * z / 24.0; };
    struct Case {
        const char *method;
        std::function<double(double)> amplification; // empty: compare with exp
    };
    for (const Case &c : {Case{"cvode", {}}, Case{"euler", euler}, Case{"rk4", rk4}}) {
        SCOPED_TRACE(c.method);
        const std::string model = "{" +
                                  solver(5, std::string(R"("method": ")") + c.method + R"(", "step": 0.1, "output_interval": 0.1, "rtol": 1e-8)") +
                                  R"(, "blocks": {"lag": {"sfunction": "Lag", "parameters": [2, 1], "inputs": [[0]]}}})";
        const ModelRun run = run_model(std::string("lag_") + c.method, model);
        ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
        ASSERT_EQ(run.csv.rows.size(), 51u);
        for (std::size_t r = 0; r < run.csv.rows.size(); ++r) {
            const double t = run.csv.at(r, "time"), x = run.csv.at(r, "lag.0[0]");
            EXPECT_EQ(t, static_cast<double>(r) * 0.1) << "output times are t0 + k dt, not a running sum";
            if (c.amplification) {
                const double exact = std::pow(c.amplification(k * h), static_cast<double>(r));
                EXPECT_NEAR(x, exact, 1e-12 * exact) << "t = " << t;
            } else {
                const double exact = std::exp(-k * t), atol = rtol * 1.0; // nominal size 1
                EXPECT_NEAR(x, exact, 10.0 * (rtol * exact + atol)) << "t = " << t;
            }
        }
    }
}

TEST(HostDynamics, OscillatorStaysOnItsAnalyticSolutionOverFivePeriods)
{
    // dx/dt = v, dv/dt = -w^2 x; w = 2, x0 = 1, v0 = 0.5; five periods.
    // RK4 with step h lags in phase by w (w h)^4 / 120 per second: 4.2e-8 rad
    // over the run, 8.6e-8 in v (amplitude 2.06).
    const double w = 2.0, x0 = 1.0, v0 = 0.5, stop = 5 * M_PI;
    struct Case {
        const char *method, *settings;
        double tolerance;
    };
    for (const Case &c : {Case{"cvode", R"("rtol": 1e-10)", 1e-6}, Case{"rk4", R"("step": 0.01)", 1e-7}}) {
        SCOPED_TRACE(c.method);
        const std::string model = "{" + solver(stop, std::string(R"("method": ")") + c.method + R"(", "output_interval": 0.25, )" + c.settings) +
                                  R"(, "blocks": {"osc": {"sfunction": "Oscillator", "parameters": [2, 1, 0.5]}}})";
        const ModelRun run = run_model(std::string("oscillator_") + c.method, model);
        ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
        ASSERT_GT(run.csv.rows.size(), 60u);
        EXPECT_NEAR(run.csv.rows.back()[0], stop, 1e-12) << "the last row is at the stop time";
        double worst = 0;
        for (std::size_t r = 0; r < run.csv.rows.size(); ++r) {
            const double t = run.csv.at(r, "time");
            const double x = x0 * std::cos(w * t) + v0 / w * std::sin(w * t);
            const double v = -x0 * w * std::sin(w * t) + v0 * std::cos(w * t);
            worst = std::max({worst, std::fabs(run.csv.at(r, "osc.0[0]") - x), std::fabs(run.csv.at(r, "osc.0[1]") - v)});
        }
        EXPECT_LT(worst, c.tolerance);
    }
}

TEST(HostDynamics, AStateResetInUpdateRestartsTheSolverAndShowsAtItsTime)
{
    // x grows at rate 1 and is set back to 0 in mdlUpdate once x >= 0.9.
    // Between resets x = t - t_reset exactly (a solver that did not restart
    // would go on from its own copy of the old state); at the reset two rows
    // of the same time show the value before and after.
    for (const char *method : {"cvode", "rk4", "euler"}) {
        SCOPED_TRACE(method);
        const std::string model = "{" + solver(3, std::string(R"("method": ")") + method + R"(", "step": 0.1, "output_interval": 0.25)") +
                                  R"(, "blocks": {"saw": {"sfunction": "ResetInUpdate", "parameters": [1, 0.9]}}})";
        const ModelRun run = run_model(std::string("reset_") + method, model);
        ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
        const Csv &csv = run.csv;
        double t_reset = 0;
        int resets = 0;
        for (std::size_t r = 0; r < csv.rows.size(); ++r) {
            const double t = csv.at(r, "time"), x = csv.at(r, "saw.0[0]");
            EXPECT_EQ(csv.at(r, "saw.0[1]"), resets) << "t = " << t;
            EXPECT_NEAR(x, t - t_reset, 1e-9) << "t = " << t;
            const bool event = r + 1 < csv.rows.size() && csv.at(r + 1, "time") == t;
            if (!event) {
                EXPECT_LT(x, 0.9) << "a state at the threshold is reset at that major step, t = " << t;
                continue;
            }
            EXPECT_GE(x, 0.9) << "t = " << t;
            ++r;
            ++resets;
            EXPECT_EQ(csv.at(r, "saw.0[0]"), 0.0) << "after the reset, t = " << t;
            EXPECT_EQ(csv.at(r, "saw.0[1]"), resets);
            t_reset = t;
        }
        EXPECT_EQ(resets, 3);
    }
}

TEST(HostDynamics, AStateWrittenInDerivativesIsKeptAtMajorStepsOnly)
{
    // dx/dt = 1 and mdlDerivatives subtracts 0.7 from x where x >= 0.7,
    // counting the wraps it makes at major steps. If the host kept the
    // writes of the solver's own evaluations, uncounted wraps would break
    // x + 0.7 wraps = x0 + t; if it dropped those of the major steps, x
    // would grow past 0.7 for good.
    for (const char *method : {"cvode", "rk4", "euler"}) {
        SCOPED_TRACE(method);
        const std::string model = "{" + solver(3, std::string(R"("method": ")") + method + R"(", "step": 0.05, "output_interval": 0.25)") +
                                  R"(, "blocks": {"w": {"sfunction": "WriteInDerivatives", "parameters": [1, 0.7, 0.1]}}})";
        const ModelRun run = run_model(std::string("write_in_derivatives_") + method, model);
        ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
        ASSERT_EQ(run.csv.rows.size(), 13u);
        for (std::size_t r = 0; r < run.csv.rows.size(); ++r) {
            const double t = run.csv.at(r, "time"), x = run.csv.at(r, "w.0[0]"), wraps = run.csv.at(r, "w.0[1]");
            EXPECT_NEAR(x + 0.7 * wraps, 0.1 + t, 1e-9) << "t = " << t;
            EXPECT_LT(x, 0.7 + 0.25) << "t = " << t;
        }
        EXPECT_EQ(run.csv.rows.back()[2], 4.0) << "x0 + t reaches 3.1 = 4 wraps of 0.7 and 0.3";
    }
}

struct Call {
    char method;
    int major;
    double t, x;
};

std::vector<Call> read_call_log(const std::filesystem::path &path)
{
    std::vector<Call> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Call c{};
        if (std::sscanf(line.c_str(), "%c %d %la %la", &c.method, &c.major, &c.t, &c.x) == 4) calls.push_back(c);
        else ADD_FAILURE() << "unreadable log line: " << line;
    }
    return calls;
}

TEST(HostDynamics, CallOrderOutputsBeforeUpdateAndBeforeDerivativesForTheSameStates)
{
    // One major step: outputs, update, derivatives, all at major time; then
    // the solver's evaluations, outputs and derivatives, between major
    // steps; the last major step has no derivatives. Every update and every
    // derivative call sees the time and the state its outputs call saw.
    for (const char *method : {"cvode", "rk4"}) {
        SCOPED_TRACE(method);
        const auto dir = kvtest::scratch_dir(std::string("dynamics_call_log_") + method);
        const std::string log = (dir / "calls.log").string();
        const std::string model = "{" + solver(2, std::string(R"("method": ")") + method + R"(", "step": 0.1, "output_interval": 0.5, "rtol": 1e-8)") +
                                  R"(, "blocks": {"c": {"sfunction": "CallLog", "parameters": [")" + log + R"(", 1.5, 2]}}})";
        const ModelRun run = run_model(std::string("call_log_run_") + method, model);
        ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
        const std::vector<Call> calls = read_call_log(log);
        ASSERT_GT(calls.size(), 20u);

        std::string sequence;
        const Call *last_outputs = nullptr;
        for (const Call &c : calls) {
            sequence += c.method;
            sequence += c.major ? '1' : '0';
            if (c.method == 'O') {
                last_outputs = &c;
                continue;
            }
            ASSERT_NE(last_outputs, nullptr) << "mdlOutputs runs first";
            EXPECT_EQ(c.t, last_outputs->t) << c.method << " at t = " << c.t;
            EXPECT_EQ(c.x, last_outputs->x) << c.method << " at t = " << c.t;
            EXPECT_EQ(c.major, last_outputs->major) << c.method << " at t = " << c.t;
        }
        EXPECT_TRUE(std::regex_match(sequence, std::regex("(O1U1D1(O0D0)+)+O1U1"))) << sequence.substr(0, 200);

        // The derivatives read y from the block's outputs: right only if
        // those ran for the same state.
        for (std::size_t r = 0; r < run.csv.rows.size(); ++r) {
            const double t = run.csv.at(r, "time");
            EXPECT_NEAR(run.csv.at(r, "c.0[0]"), 2.0 * std::exp(-1.5 * t), 1e-4) << "t = " << t;
        }
    }
}

TEST(HostDynamics, TwoInstancesOfABlockKeepTheirOwnStatesAndWork)
{
    const auto dir = kvtest::scratch_dir("dynamics_two_instances_logs");
    const std::string log1 = (dir / "c1.log").string(), log2 = (dir / "c2.log").string();
    const std::string model = "{" + solver(2, R"("output_interval": 0.5, "rtol": 1e-8)") + R"(, "blocks": {
        "a": {"sfunction": "Lag", "parameters": [1, 1], "inputs": [[0]]},
        "b": {"sfunction": "Lag", "parameters": [3, 2], "inputs": [[0]]},
        "c1": {"sfunction": "CallLog", "parameters": [")" + log1 + R"(", 1, 1]},
        "c2": {"sfunction": "CallLog", "parameters": [")" + log2 + R"(", 2, 5]}}})";
    const ModelRun run = run_model("two_instances", model);
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    for (std::size_t r = 0; r < run.csv.rows.size(); ++r) {
        const double t = run.csv.at(r, "time");
        EXPECT_NEAR(run.csv.at(r, "a.0[0]"), std::exp(-t), 1e-6) << t;
        EXPECT_NEAR(run.csv.at(r, "b.0[0]"), 2.0 * std::exp(-3.0 * t), 1e-6) << t;
        EXPECT_NEAR(run.csv.at(r, "c1.0[0]"), std::exp(-t), 1e-6) << t;
        EXPECT_NEAR(run.csv.at(r, "c2.0[0]"), 5.0 * std::exp(-2.0 * t), 1e-5) << t;
    }
    // Each CallLog counts its own mdlOutputs calls in its own RWork.
    for (const auto &[name, log] : {std::pair{"c1", log1}, std::pair{"c2", log2}}) {
        const auto calls = read_call_log(log);
        const auto outputs = std::count_if(calls.begin(), calls.end(), [](const Call &c) { return c.method == 'O'; });
        EXPECT_EQ(run.csv.rows.back()[run.csv.column(std::string(name) + ".0[1]")], static_cast<double>(outputs)) << name;
    }
}

TEST(HostDynamics, ANonFiniteDerivativeStopsTheRunNamingTheBlockAndTheTime)
{
    // dx/dt turns NaN at t = 2.3; rows every 0.5 s.
    for (const char *method : {"cvode", "rk4"}) {
        SCOPED_TRACE(method);
        const std::string model = "{" + solver(5, std::string(R"("method": ")") + method + R"(", "output_interval": 0.5)") + R"(, "blocks": {
            "lag": {"sfunction": "Lag", "parameters": [1, 1], "inputs": [[0]]},
            "bad": {"sfunction": "NanDerivative", "parameters": [2.3]}}})";
        const ModelRun run = run_model(std::string("nan_") + method, model, "");
        EXPECT_EQ(run.result.exit_code, 1);
        const std::string &err = run.result.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(block 'bad' \(NanDerivative\) gave a non-finite derivative at t = ([0-9.e+-]+) s)")))
            << err;
        const double t = std::stod(m[1]);
        EXPECT_GE(t, 2.3);
        EXPECT_LE(t, 2.5);
        EXPECT_NE(err.find("dx/dt of its state 0 is nan"), std::string::npos) << err;
        EXPECT_NE(err.find("last step size"), std::string::npos) << err;
        EXPECT_NE(err.find("Continuous states: block 'lag' (Lag) 1 state from index 0, block 'bad' (NanDerivative) 1 state from index 1"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("the results keep 5 rows, up to t = 2 s"), std::string::npos) << err;
        ASSERT_EQ(run.csv.rows.size(), 5u);
        EXPECT_EQ(run.csv.rows.back()[0], 2.0);
        EXPECT_EQ(err.find("simulated"), std::string::npos) << "no success summary\n" << err;
    }
}

TEST(HostDynamics, ABlockErrorDuringTheSolversEvaluationsStopsTheRun)
{
    // The Adder feeds the lag, so it runs at every solver point; its limit
    // of 2.5 is crossed just after the major step at 2.5.
    for (const char *method : {"cvode", "rk4"}) {
        SCOPED_TRACE(method);
        const std::string model = "{" + solver(5, std::string(R"("method": ")") + method + R"(", "output_interval": 0.5)") + R"(, "blocks": {
            "ramp": {"type": "timeseries", "points": [[0, 0], [5, 5]]},
            "sum": {"sfunction": "Adder", "parameters": [2.5], "inputs": [["ramp.0[0]"], [0]]},
            "lag": {"sfunction": "Lag", "parameters": [1, 0], "inputs": [["sum.0[0]"]]}}})";
        const ModelRun run = run_model(std::string("block_error_") + method, model);
        EXPECT_EQ(run.result.exit_code, 1);
        EXPECT_NE(run.result.err.find("block 'sum' (Adder) in mdlOutputs at t = 2."), std::string::npos) << run.result.err;
        EXPECT_NE(run.result.err.find("the sum exceeds the limit"), std::string::npos) << run.result.err;
        ASSERT_EQ(run.csv.rows.size(), 6u);
        EXPECT_EQ(run.csv.rows.back()[0], 2.5);
    }
}

TEST(HostDynamics, AStaticBlockBehindAMemoryRunsOncePerMajorStep)
{
    // SlowGain counts its own mdlOutputs calls. Fed to the lag through a
    // memory block it is not needed between major steps; fed directly it
    // runs at every solver point as well.
    struct Case {
        const char *name, *lag_input;
        bool between_major_steps;
    };
    for (const Case &c : {Case{"through_memory", "held.0[0]", false}, Case{"direct", "gain.0[0]", true}}) {
        SCOPED_TRACE(c.name);
        const std::string model = "{" + solver(4, R"("output_interval": 0.5)") + R"(, "blocks": {
            "src": {"type": "step", "time": 1, "before": 0, "after": 1},
            "gain": {"sfunction": "SlowGain", "parameters": [0], "inputs": [["src.0[0]"]]},
            "held": {"type": "memory", "inputs": [["gain.0[0]"]]},
            "lag": {"sfunction": "Lag", "parameters": [2, 0], "inputs": [[")" + std::string(c.lag_input) + R"("]]}}})";
        const ModelRun run = run_model(std::string("static_calls_") + c.name, model, "");
        ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
        const Summary s = parse_summary(run.result.err);
        ASSERT_GT(s.major_steps, 0) << run.result.err;
        const double calls = run.csv.rows.back()[run.csv.column("gain.0[1]")];
        EXPECT_EQ(calls, static_cast<double>(s.major_steps + (c.between_major_steps ? s.rhs_evaluations : 0)));
        EXPECT_GT(s.rhs_evaluations, s.major_steps / 2) << "the solver did evaluate between major steps";
    }
}

TEST(HostTolerances, DefaultTolerancesDoNotDependOnTheScaleOfAState)
{
    // Each state's absolute tolerance is rtol times its nominal size, so a
    // lag starting at 2^20 (a pressure in Pa, say) follows the same relative
    // path as one starting at 1 or at 2^-10 (a length fraction).
    std::vector<std::vector<double>> paths;
    for (const double x0 : {1.0, 1048576.0, 0.0009765625}) {
        std::ostringstream model;
        model.precision(17);
        model << "{" << solver(15, R"("output_interval": 1)") << R"(, "blocks": {"lag": {"sfunction": "Lag", "parameters": [1, )"
              << x0 << R"(], "inputs": [[0]]}}})";
        const ModelRun run = run_model("scale_" + std::to_string(paths.size()), model.str());
        ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
        std::vector<double> path;
        for (std::size_t r = 0; r < run.csv.rows.size(); ++r) path.push_back(run.csv.at(r, "lag.0[0]") / x0);
        paths.push_back(path);
    }
    for (std::size_t i = 1; i < paths.size(); ++i) {
        ASSERT_EQ(paths[i].size(), paths[0].size());
        for (std::size_t r = 0; r < paths[0].size(); ++r) EXPECT_NEAR(paths[i][r], paths[0][r], 1e-12) << "case " << i << ", row " << r;
    }
    // And the path itself is accurate: exp(-15) is 3e-7 of the start.
    EXPECT_NEAR(paths[0].back(), std::exp(-15.0), 1e-5);
}

TEST(HostTolerances, PerStateAbsoluteTolerancesReachTheSolver)
{
    // Two decays to 1e-9 of their start: the absolute tolerance of either
    // one alone sets how closely the solver follows them at the end.
    auto run_with = [](const std::string &name, const std::string &atol) {
        const std::string model = "{" + solver(20, R"("output_interval": 20, "rtol": 1e-4, "atol": )" + atol) + R"(, "blocks": {
            "a": {"sfunction": "Lag", "parameters": [1, 1], "inputs": [[0]]},
            "b": {"sfunction": "Lag", "parameters": [1, 1], "inputs": [[0]]}}})";
        return run_model("atol_" + name, model, "");
    };
    const ModelRun loose = run_with("loose", "[1e-3, 1e-3]"), tight_a = run_with("tight_a", "[1e-12, 1e-3]"),
              tight_b = run_with("tight_b", "[1e-3, 1e-12]");
    for (const ModelRun *r : {&loose, &tight_a, &tight_b}) ASSERT_EQ(r->result.exit_code, 0) << r->result.err;
    const double exact = std::exp(-20.0);
    EXPECT_GT(std::fabs(loose.csv.rows.back()[1] - exact), 1e-6);
    EXPECT_LT(std::fabs(tight_a.csv.rows.back()[1] - exact), 1e-8);
    EXPECT_LT(std::fabs(tight_b.csv.rows.back()[2] - exact), 1e-8);
    EXPECT_GT(parse_summary(tight_a.result.err).major_steps, parse_summary(loose.result.err).major_steps);

    // A list must hold one tolerance per state, in model order.
    const std::string wrong = "{" + solver(1, R"("atol": [1e-6, 1e-6])") + R"(, "blocks": {
        "a": {"sfunction": "Lag", "parameters": [1, 1], "inputs": [[0]]},
        "o": {"sfunction": "Oscillator", "parameters": [1, 1, 0]}}})";
    const ModelRun bad = run_model("atol_count", wrong);
    EXPECT_EQ(bad.result.exit_code, 2);
    EXPECT_NE(bad.result.err.find("model.json: solver.atol has 2 tolerances; the model has 3 continuous states"), std::string::npos)
        << bad.result.err;
}

TEST(HostTimeseries, PointsFromACsvFileNamedRelativeToTheModel)
{
    // Run from the build folder; the points file sits beside the model.
    const auto dir = kvtest::scratch_dir("dynamics_timeseries_file");
    kvtest::write_file(dir / "points.csv", "# inlet temperature and flow\ntime,T,m\n0,0,10\n2,4,10\r\n4,4,0\n");
    kvtest::write_file(dir / "model.json", "{" + solver(5, R"("output_interval": 1)") + R"(, "blocks": {
        "ts": {"type": "timeseries", "file": "points.csv"},
        "lag": {"sfunction": "Lag", "parameters": [1, 0], "inputs": [["ts.0[0]"]]}}})");
    auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' -o '" + (dir / "out.csv").string() +
                                 "' --quiet --plugins '" KELVARN_TEST_PLUGIN_DIR "'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(kvtest::read_file((dir / "out.csv").string()));
    const std::vector<std::pair<double, double>> expected = {{0, 10}, {2, 10}, {4, 10}, {4, 5}, {4, 0}, {4, 0}};
    ASSERT_EQ(csv.rows.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(csv.at(k, "ts.0[0]"), expected[k].first) << "t = " << k;
        EXPECT_EQ(csv.at(k, "ts.0[1]"), expected[k].second) << "t = " << k;
    }
    // The lag sees the ramp between major steps too: dx/dt = 2t - x on [0, 2].
    EXPECT_NEAR(csv.at(2, "lag.0[0]"), 2.0 * (2.0 - 1.0 + std::exp(-2.0)), 1e-5);

    struct Bad {
        const char *file_text, *message;
    };
    for (const Bad &b : {Bad{nullptr, "cannot open the points file"}, Bad{"time,T\n0,1\n1,x\n", "line 3: expected comma-separated numbers"},
                         Bad{"0,1\n\n0,2\n", "line 3: times must increase strictly"}}) {
        const auto bad_dir = kvtest::scratch_dir("dynamics_timeseries_bad");
        if (b.file_text) kvtest::write_file(bad_dir / "points.csv", b.file_text);
        kvtest::write_file(bad_dir / "model.json", "{" + solver(1, "") + R"(, "blocks": {"ts": {"type": "timeseries", "file": "points.csv"}}})");
        auto e = kvtest::run_kelvarn("run '" + (bad_dir / "model.json").string() + "' --quiet");
        EXPECT_EQ(e.exit_code, 2) << b.message;
        EXPECT_NE(e.err.find("block 'ts'"), std::string::npos) << e.err;
        EXPECT_NE(e.err.find(b.message), std::string::npos) << e.err;
        EXPECT_NE(e.err.find((bad_dir / "points.csv").string()), std::string::npos) << "names the file it read\n" << e.err;
    }
}

TEST(HostReporting, OneSummaryLineUnlessQuietAndNoProgressBarOffATerminal)
{
    const std::string model = "{" + solver(5, R"("output_interval": 1)") +
                              R"(, "blocks": {"lag": {"sfunction": "Lag", "parameters": [1, 1], "inputs": [[0]]}}})";
    const ModelRun loud = run_model("summary", model, "");
    ASSERT_EQ(loud.result.exit_code, 0) << loud.result.err;
    const std::string &err = loud.result.err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << "standard error is a file here: no progress bar";
    for (const char *part : {"kelvarn: simulated 5 s", "with CVODE", "major steps", "right-hand-side evaluations",
                             "Jacobian evaluations", "restarts", "6 rows", "s wall time"})
        EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
    const ModelRun quiet = run_model("summary_quiet", model);
    ASSERT_EQ(quiet.result.exit_code, 0);
    EXPECT_EQ(quiet.result.err, "");
}

} // namespace

namespace {

TEST(HostStiff, RobertsonKineticsToFourTimesTenToTheTenSeconds)
{
    // Steps from below 1e-5 s at the start to above 1e9 s at the end. The
    // reference values agree in three independent stiff solvers (Radau IIA,
    // BDF, LSODA at rtol 1e-13) to about 1e-11; at t = 1e11 they give the
    // published reference of this problem (y1 = 2.083340149701255e-8).
    struct Reference {
        double t, y1, y2, y3;
    };
    const Reference refs[] = {
        {4e9, 5.2082766114e-07, 2.0833117166e-12, 0.99999947917026},
        {4e10, 5.2083451768e-08, 2.0833381779e-13, 0.99999994791635},
    };
    const ModelRun run = run_model("robertson", R"({"solver": {"method": "cvode", "stop_time": 4e10, "output_interval": 4e9,
        "rtol": 1e-8, "atol": [1e-14, 1e-20, 1e-8]}, "blocks": {"rob": {"sfunction": "Robertson", "parameters": []}}})");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    ASSERT_EQ(run.csv.rows.size(), 11u);
    for (const Reference &ref : refs) {
        const std::size_t r = static_cast<std::size_t>(std::lround(ref.t / 4e9));
        SCOPED_TRACE("t = " + std::to_string(ref.t));
        EXPECT_EQ(run.csv.at(r, "time"), ref.t);
        EXPECT_NEAR(run.csv.at(r, "rob.0[0]"), ref.y1, 1e-5 * ref.y1);
        EXPECT_NEAR(run.csv.at(r, "rob.0[1]"), ref.y2, 1e-5 * ref.y2);
        EXPECT_NEAR(run.csv.at(r, "rob.0[2]"), ref.y3, 1e-9);
    }
}

TEST(HostSolver, TheInitialStepIsTheFirstStepHoweverLateTheRunStops)
{
    // A first step of 1e-9 s in a run to 1e8 s: the step floor follows the
    // current time, so at t = 0 nothing lengthens the step asked for.
    const auto dir = kvtest::scratch_dir("dynamics_initial_step");
    const std::string log = (dir / "calls.log").string();
    const ModelRun run = run_model("initial_step", R"({"solver": {"method": "cvode", "stop_time": 1e8, "output_interval": 1e7,
        "initial_step": 1e-9}, "blocks": {"c": {"sfunction": "CallLog", "parameters": [")" + log + R"(", 1.5, 2]}}})");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    double first = 0;
    for (const Call &c : read_call_log(log))
        if (!c.major && c.t > 0) {
            first = c.t;
            break;
        }
    EXPECT_EQ(first, 1e-9);
}

} // namespace
