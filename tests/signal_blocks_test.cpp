// The host's signal blocks against their closed forms: a lag's step
// response, a PI's ramp, the PID's output limits and its three anti-windup
// modes, the filtered derivative, a PI and an I controller closing a loop
// around a lag, and the static blocks (sum signs, products, gains, limits,
// tables, sources) element by element. Each runs the kelvarn program on a
// model file and reads the CSV it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

using kvtest::Csv;

struct ModelRun {
    kvtest::Result result;
    Csv csv;
};

ModelRun run_model(const std::string &name, const std::string &model, const std::string &command = "run")
{
    const auto dir = kvtest::scratch_dir("signal_" + name);
    kvtest::write_file(dir / "model.json", model);
    ModelRun run;
    run.result = kvtest::run_kelvarn(command + " model.json" + (command == "run" ? " -o out.csv --quiet" : ""), dir.string());
    if (command == "run") run.csv = kvtest::parse_csv(kvtest::read_file((dir / "out.csv").string()));
    return run;
}

// Every row of `column` against f(t), within `tol`; returns the rows seen.
std::size_t expect_along(const Csv &csv, const std::string &column, const std::function<double(double)> &f, double tol)
{
    EXPECT_LT(csv.column(column), csv.columns.size()) << "no column " << column;
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const double t = csv.at(r, "time");
        EXPECT_NEAR(csv.at(r, column), f(t), tol) << column << " at t = " << t;
    }
    return csv.rows.size();
}

TEST(SignalLag, StepResponseIsTheExponentialElementByElement)
{
    // T dx/dt = K u - x: x = K u + (x0 - K u) exp(-t / T), one T, K and x0
    // per element. CVODE at rtol 1e-10 stays within a few 1e-9 of it.
    const auto run = run_model("lag", R"({
      "solver": {"stop_time": 4, "output_interval": 0.25, "rtol": 1e-10},
      "blocks": {
        "u": {"type": "constant", "value": 2},
        "lag": {"type": "lag", "T": [0.5, 2], "K": 1.5, "initial": [1, -3], "inputs": [["u.0[0]", "u.0[0]"]]}
      }})");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    const double Ku = 3.0;
    EXPECT_EQ(expect_along(run.csv, "lag.0[0]", [&](double t) { return Ku + (1 - Ku) * std::exp(-t / 0.5); }, 1e-8), 17u);
    expect_along(run.csv, "lag.0[1]", [&](double t) { return Ku + (-3 - Ku) * std::exp(-t / 2.0); }, 1e-8);
}

TEST(SignalLag, AStepReachesTheLagOnlyAfterTheStepTime)
{
    // u steps from 0 to 1 at t = 1, an output time, and at t = 1.25, off
    // the output grid, for a second lag. The solver stops at each step time
    // and restarts there: the interval that ends at the step is integrated
    // with the value before it (its evaluations at the step time itself
    // included), so each lag stays at exactly 0 up to its step and then
    // follows 1 - exp(-(t - t_step) / T), as a model whose input an FMU
    // importer changes there.
    const auto run = run_model("lag_after_step", R"({
      "solver": {"stop_time": 3, "output_interval": 0.5, "rtol": 1e-10},
      "blocks": {
        "u": {"type": "step", "time": 1, "before": 0, "after": 1},
        "lag": {"type": "lag", "T": 0.5, "inputs": [["u.0[0]"]]},
        "late": {"type": "step", "time": 1.25, "before": 0, "after": 1},
        "lag2": {"type": "lag", "T": 0.5, "inputs": [["late.0[0]"]]}
      }})");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    for (std::size_t r = 0; r < run.csv.rows.size(); ++r) {
        if (run.csv.at(r, "time") <= 1.0) {
            EXPECT_EQ(run.csv.at(r, "lag.0[0]"), 0.0) << "t = " << run.csv.at(r, "time");
        }
    }
    expect_along(run.csv, "lag.0[0]", [](double t) { return t <= 1 ? 0.0 : 1 - std::exp(-(t - 1) / 0.5); }, 1e-8);
    expect_along(run.csv, "lag2.0[0]", [](double t) { return t <= 1.25 ? 0.0 : 1 - std::exp(-(t - 1.25) / 0.5); }, 1e-8);
}

TEST(SignalPid, APiOfAConstantErrorRampsFromItsInitialIntegral)
{
    // e = 2: u = Kp e + I0 + Ki e t, with Ki = Kp / Ti. Linear in t, which
    // the solver integrates to rounding.
    const auto run = run_model("pi_ramp", R"({
      "solver": {"stop_time": 10, "output_interval": 1},
      "blocks": {
        "e": {"type": "constant", "value": 2},
        "pi": {"type": "pid", "Kp": 3, "Ti": 6, "initial": 1, "inputs": [["e.0[0]"]]},
        "i_only": {"type": "pid", "Ki": -0.25, "inputs": [["e.0[0]"]]}
      }})");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_EQ(expect_along(run.csv, "pi.0[0]", [](double t) { return 3 * 2 + 1 + 0.5 * 2 * t; }, 1e-9), 11u);
    expect_along(run.csv, "i_only.0[0]", [](double t) { return -0.25 * 2 * t; }, 1e-9);
}

TEST(SignalPid, OutputLimitsAndEachAntiWindupAgainstTheirClosedForms)
{
    // e = +1 until t = 5, then -1; Kp = 1, Ki = 1, I(0) = 0, u_max = 2.
    // The output u = e + I reaches the limit at t = 1 and holds it; what
    // the integral does there decides when the output leaves it after the
    // error reverses:
    //   clamping:          I stops at 1; from t = 5, u = -1 + 1 - (t - 5)
    //                      (and see Tc below)
    //   back_calculation:  dI/dt = 1 + (2 - 1 - I) / Tt, Tt = 0.5, so
    //                      I = 1.5 - 0.5 exp(-2 (t - 1)) up to t = 5, then
    //                      u = -1 + I(5) - (t - 5) (below the limit)
    //   none:              I = t up to 5, then 5 - (t - 5); u = 2 until
    //                      -1 + I < 2 at t = 7, then u = 9 - t
    // Clamping eases the integral into the limit over its last Tc = Ti /
    // 1000 = 1 ms: from t = 1 - Tc, u = 2 - Tc exp(-(t - 1 + Tc) / Tc).
    const double I5 = 1.5 - 0.5 * std::exp(-8.0), Tc = 1e-3;
    struct Case {
        const char *mode;
        std::function<double(double)> u;
    };
    const Case cases[] = {
        {"clamping", [&](double t) { return t <= 1 - Tc ? 1 + t : t < 5 ? 2.0 - Tc * std::exp(-(t - 1 + Tc) / Tc) : -(t - 5); }},
        {"back_calculation", [&](double t) { return t <= 1 ? 1 + t : t < 5 ? 2.0 : -1 + I5 - (t - 5); }},
        {"none", [](double t) { return t <= 1 ? 1 + t : t < 7 ? 2.0 : 9 - t; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string tt = std::string(c.mode) == "back_calculation" ? R"(, "Tt": 0.5)" : "";
        const auto run = run_model(std::string("windup_") + c.mode, R"({
          "solver": {"stop_time": 10, "output_interval": 0.5, "rtol": 1e-10},
          "blocks": {
            "e": {"type": "step", "time": 5, "before": 1, "after": -1},
            "pid": {"type": "pid", "Kp": 1, "Ki": 1, "u_max": 2, "u_min": -50, "anti_windup": ")" +
                                       std::string(c.mode) + "\"" + tt + R"(, "inputs": [["e.0[0]"]]}
          }})");
        ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
        // The kinks at t = 1 (clamping) and the step at t = 5 cost the
        // solver a little accuracy; 1e-6 is far below the differences
        // between the modes (at least 0.5 at t = 6).
        EXPECT_EQ(expect_along(run.csv, "pid.0[0]", c.u, 1e-6), 21u);
    }
}

TEST(SignalPid, FilteredDerivativeOfARamp)
{
    // e = a t: D = Kd (e - z) / Tf with dz/dt = (e - z) / Tf, z(0) = 0, so
    // D = Kd a (1 - exp(-t / Tf)). With Kp = 0.1 and Td = 5, Kd = 0.5 and the
    // default filter Tf = Td / 10 = 0.5; P adds Kp a t.
    const auto run = run_model("derivative", R"({
      "solver": {"stop_time": 4, "output_interval": 0.25, "rtol": 1e-10},
      "blocks": {
        "e": {"type": "ramp", "slope": 2},
        "d": {"type": "pid", "Kd": 0.5, "Tf": 0.25, "inputs": [["e.0[0]"]]},
        "pd": {"type": "pid", "Kp": 0.1, "Td": 5, "inputs": [["e.0[0]"]]}
      }})");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    expect_along(run.csv, "d.0[0]", [](double t) { return 0.5 * 2 * (1 - std::exp(-t / 0.25)); }, 1e-8);
    expect_along(run.csv, "pd.0[0]", [](double t) { return 0.1 * 2 * t + 0.5 * 2 * (1 - std::exp(-t / 0.5)); }, 1e-8);
}

TEST(SignalPid, ClosesALoopAroundALagAsTheClosedLoopSolutionSays)
{
    // Plant: lag T = 2, K = 1 (no direct feedthrough, so no algebraic
    // loop). PI with Ti = T cancels the plant's pole: y = r (1 - exp(-Kp t
    // / T)). I alone (Ki = 0.25) around a lag of T = 1: y'' + y' + Ki y =
    // Ki r, critically damped: y = r (1 - (1 + t/2) exp(-t/2)). The solver
    // evaluates both controllers at many points between major steps; their
    // states follow only through the derivatives.
    const auto run = run_model("loop", R"({
      "solver": {"stop_time": 12, "output_interval": 0.5, "rtol": 1e-10},
      "blocks": {
        "r": {"type": "constant", "value": 1.5},
        "error": {"type": "sum", "signs": "+-", "inputs": [["r.0[0]"], ["plant.0[0]"]]},
        "pi": {"type": "pid", "Kp": 4, "Ti": 2, "inputs": ["error.0"]},
        "plant": {"type": "lag", "T": 2, "inputs": ["pi.0"]},
        "error2": {"type": "sum", "signs": "+-", "inputs": [["r.0[0]"], ["plant2.0[0]"]]},
        "i": {"type": "pid", "Ki": 0.25, "inputs": ["error2.0"]},
        "plant2": {"type": "lag", "T": 1, "inputs": ["i.0"]}
      }})");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    expect_along(run.csv, "plant.0[0]", [](double t) { return 1.5 * (1 - std::exp(-4 * t / 2)); }, 1e-7);
    expect_along(run.csv, "plant2.0[0]", [](double t) { return 1.5 * (1 - (1 + t / 2) * std::exp(-t / 2)); }, 1e-7);
}

TEST(SignalPid, DirectFeedthroughOnlyThroughItsProportionalAndDerivativeActions)
{
    // Written consumer first: a pid with Kp runs after the block feeding
    // it; an integral-only pid and a lag do not need to (their outputs are
    // their states), so they keep the file's order.
    const auto run = run_model("feedthrough", R"({
      "solver": {"stop_time": 1},
      "blocks": {
        "p": {"type": "pid", "Kp": 1, "inputs": [["src_p.0[0]"]]},
        "i": {"type": "pid", "Ki": 1, "inputs": [["src_i.0[0]"]]},
        "lag": {"type": "lag", "T": 1, "inputs": [["src_l.0[0]"]]},
        "src_p": {"type": "gain", "gain": 2, "inputs": [[1]]},
        "src_i": {"type": "gain", "gain": 2, "inputs": [[1]]},
        "src_l": {"type": "gain", "gain": 2, "inputs": [[1]]}
      }})",
                                "check");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    const std::string &out = run.result.out;
    const auto at = [&](const char *name) { return out.find(std::string("  ") + name + " ("); };
    ASSERT_NE(at("p"), std::string::npos) << out;
    EXPECT_LT(at("src_p"), at("p")) << out;
    EXPECT_LT(at("i"), at("src_i")) << out;
    EXPECT_LT(at("lag"), at("src_l")) << out;
}

TEST(SignalStatic, SumsProductsGainsLimitsTablesAndSourcesElementByElement)
{
    // Inputs from a clock, a ramp and a sine, so that every row is another
    // case; a port of one element counts for every element.
    const auto run = run_model("static", R"({
      "solver": {"stop_time": 6, "step": 0.5},
      "blocks": {
        "t": {"type": "clock"},
        "ramp": {"type": "ramp", "slope": [2, -1], "start_time": 1, "initial": 0.5},
        "wave": {"type": "sine", "amplitude": 3, "frequency": 0.25, "phase": 0.5, "bias": [1, -1]},
        "k": {"type": "constant", "value": [10, 20]},
        "sum": {"type": "sum", "signs": "+-+", "inputs": ["k.0", "ramp.0", ["t.0[0]"]]},
        "prod": {"type": "product", "ops": "*/*", "inputs": ["k.0", "wave.0", ["t.0[0]"]]},
        "gain": {"type": "gain", "gain": [-2, 0.5], "inputs": ["ramp.0"]},
        "limit": {"type": "saturation", "lower": [-1, 0], "upper": 2.5, "inputs": ["wave.0"]},
        "clamp": {"type": "lookup", "x": [1, 2, 4], "y": [10, 30, 20], "inputs": [["t.0[0]", "ramp.0[0]"]]},
        "extra": {"type": "lookup", "x": [1, 2, 4], "y": [10, 30, 20], "outside": "extrapolate", "inputs": [["t.0[0]"]]}
      }})");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    const Csv &csv = run.csv;
    ASSERT_EQ(csv.rows.size(), 13u);
    const double pi = 3.14159265358979323846;
    const auto ramp = [](double t, int i) { return 0.5 + (i == 0 ? 2.0 : -1.0) * std::max(0.0, t - 1); };
    const auto wave = [&](double t, int i) { return (i == 0 ? 1.0 : -1.0) + 3 * std::sin(2 * pi * 0.25 * t + 0.5); };
    const auto table = [](double u, bool extrapolate) {
        if (!extrapolate) u = std::min(std::max(u, 1.0), 4.0);
        return u < 2 ? 10 + 20 * (u - 1) : 30 - 5 * (u - 2);
    };
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const double t = csv.at(r, "time");
        SCOPED_TRACE("t = " + std::to_string(t));
        EXPECT_EQ(csv.at(r, "t.0[0]"), t);
        for (int i = 0; i < 2; ++i) {
            const std::string e = "[" + std::to_string(i) + "]";
            const double k = i == 0 ? 10 : 20;
            EXPECT_DOUBLE_EQ(csv.at(r, "ramp.0" + e), ramp(t, i));
            EXPECT_DOUBLE_EQ(csv.at(r, "wave.0" + e), wave(t, i));
            EXPECT_DOUBLE_EQ(csv.at(r, "sum.0" + e), k - ramp(t, i) + t);
            EXPECT_DOUBLE_EQ(csv.at(r, "prod.0" + e), k / wave(t, i) * t);
            EXPECT_DOUBLE_EQ(csv.at(r, "gain.0" + e), (i == 0 ? -2 : 0.5) * ramp(t, i));
            EXPECT_DOUBLE_EQ(csv.at(r, "limit.0" + e), std::min(std::max(wave(t, i), i == 0 ? -1.0 : 0.0), 2.5));
        }
        EXPECT_DOUBLE_EQ(csv.at(r, "clamp.0[0]"), table(t, false));
        EXPECT_DOUBLE_EQ(csv.at(r, "clamp.0[1]"), table(ramp(t, 0), false));
        EXPECT_DOUBLE_EQ(csv.at(r, "extra.0[0]"), table(t, true));
    }
    // Beyond both ends: clamped to 10 and 20, extrapolated along the end
    // segments.
    EXPECT_EQ(csv.at(0, "clamp.0[0]"), 10.0);
    EXPECT_EQ(csv.at(12, "clamp.0[0]"), 20.0);
    EXPECT_DOUBLE_EQ(csv.at(0, "extra.0[0]"), -10.0);
    EXPECT_DOUBLE_EQ(csv.at(12, "extra.0[0]"), 20.0 - 5 * 2);
}

TEST(SignalWidths, BlocksTakeTheirWidthsFromTheirWiringThroughOneAnother)
{
    // A chain of blocks sized by their wiring, written consumer first, with
    // a memory among them: each takes the width of what feeds it.
    const auto run = run_model("widths", R"({
      "solver": {"stop_time": 1, "step": 1},
      "blocks": {
        "out": {"type": "sum", "signs": "++", "inputs": ["held.0", [100]]},
        "held": {"type": "memory", "initial": [0, 0, 0], "inputs": ["g.0"]},
        "g": {"type": "gain", "gain": 2, "inputs": ["c.0"]},
        "c": {"type": "constant", "value": [1, 2, 3]}
      }})");
    ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
    ASSERT_EQ(run.csv.rows.size(), 2u);
    for (int i = 0; i < 3; ++i) {
        const std::string e = "[" + std::to_string(i) + "]";
        EXPECT_EQ(run.csv.at(0, "out.0" + e), 100.0);
        EXPECT_EQ(run.csv.at(1, "out.0" + e), 100.0 + 2 * (i + 1));
    }
}

TEST(SignalPid, ANonFiniteErrorStopsTheRunNamingThePidAndKeepsTheRowsBefore)
{
    // 0 / 0 from t = 1 s on reaches the integral: the run stops there with
    // the block and its state named, exit status 1, the rows of 0 and 0.5 s
    // kept (and the row of 1 s, whose outputs were computed).
    const auto run = run_model("nan_error", R"({
      "solver": {"stop_time": 3, "output_interval": 0.5},
      "blocks": {
        "z": {"type": "step", "time": 1, "before": 1, "after": 0},
        "q": {"type": "product", "ops": "*/", "inputs": [["z.0[0]"], ["z.0[0]"]]},
        "c": {"type": "pid", "Kp": 1, "Ki": 1, "inputs": [["q.0[0]"]]}
      }})");
    EXPECT_EQ(run.result.exit_code, 1) << run.result.err;
    EXPECT_NE(run.result.err.find("block 'c' (pid) gave a non-finite derivative at t = 1 s: dx/dt of its state 0"),
              std::string::npos)
        << run.result.err;
    ASSERT_EQ(run.csv.rows.size(), 3u);
    EXPECT_DOUBLE_EQ(run.csv.at(1, "c.0[0]"), 1.5);
}

} // namespace
