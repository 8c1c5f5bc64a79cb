// Algebraic loops solved by the host, with toy plug-ins whose answers are
// exact: the loop y = a u + v, u = k y (TrialCount and PassThrough), whose
// solution is y = v / (1 - a k); a loop without a solution; the counts a
// block keeps across the trial evaluations of a solve; the choice of cuts.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <regex>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

using kvtest::Csv;

kvtest::Result run_model(const std::string &name, const std::string &model, const std::string &command = "run",
                         const std::string &extra = "--quiet")
{
    const auto dir = kvtest::scratch_dir("loops_" + name);
    kvtest::write_file(dir / "model.json", model);
    return kvtest::run_kelvarn(command + " '" + (dir / "model.json").string() + "' " + extra + " --plugins '" KELVARN_TEST_PLUGIN_DIR "'");
}

// y = a u + v with u = k y, v stepping from 3 to 6 at t = 1; `solver` the
// solver object, `loops` an optional "loops" section.
std::string toy_loop(double a, double k, const std::string &solver, const std::string &loops = "")
{
    return R"({"solver": )" + solver + R"(, )" + (loops.empty() ? "" : R"("loops": )" + loops + ", ") + R"(
      "blocks": {
        "v": {"type": "step", "time": 1, "before": 3, "after": 6},
        "y": {"sfunction": "TrialCount", "parameters": [)" + std::to_string(a) + R"(], "inputs": [["k.0[0]"], ["v.0[0]"]]},
        "k": {"sfunction": "PassThrough", "parameters": [1, )" + std::to_string(k) + R"(], "inputs": [["y.0[0]"]]},
        "after": {"sfunction": "PassThrough", "parameters": [1, 2], "inputs": [["y.0[0]"]]}
      }})";
}

TEST(HostLoops, ALinearLoopIsSolvedToRoundingAtATightTolerance)
{
    // At rtol 1e-13 the loop's tolerance is far below what one Newton step
    // on a linear loop leaves: the answer is 2 v / 3 to rounding.
    const auto r = run_model("toy_tight", toy_loop(1.0, -0.5, R"({"stop_time": 3, "step": 1, "rtol": 1e-13})"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 4u);
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        const double v = csv.at(i, "v.0[0]"), y = csv.at(i, "y.0[0]");
        EXPECT_NEAR(y, 2.0 * v / 3.0, 4 * DBL_EPSILON * y) << "t = " << csv.at(i, "time");
        EXPECT_EQ(csv.at(i, "k.0[0]"), -0.5 * y);
        // A block after the loop reads the solution.
        EXPECT_EQ(csv.at(i, "after.0[0]"), 2.0 * y);
    }
}

TEST(HostLoops, TheToleranceFollowsTheSolversRelativeTolerance)
{
    // Gains whose loop is close to singular (a k = 0.9) amplify what the
    // tolerance leaves: the solution stays within 10 tolerances.
    for (const double rtol : {1e-4, 1e-6, 1e-9}) {
        char solver[128];
        std::snprintf(solver, sizeof solver, R"({"stop_time": 2, "step": 1, "rtol": %g})", rtol);
        const auto r = run_model("toy_rtol", toy_loop(1.8, 0.5, solver));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Csv csv = kvtest::parse_csv(r.out);
        for (std::size_t i = 0; i < csv.rows.size(); ++i) {
            const double v = csv.at(i, "v.0[0]"), y = csv.at(i, "y.0[0]");
            const double exact = v / (1.0 - 0.9);
            EXPECT_NEAR(y, exact, 10 * 0.1 * rtol * exact) << "rtol " << rtol << ", t = " << csv.at(i, "time");
        }
    }
}

TEST(HostLoops, TrialEvaluationsLeaveNoTraceInWhatABlockKeeps)
{
    // One solve per major step; each solve runs TrialCount several times
    // (the step in v calls for Newton steps and a Jacobian), yet its work
    // vectors, its discrete state and its output ports come out of each
    // solve as after one call: the counts are 1, 2, 3, ... and its second
    // port, written on odd counts only, keeps the last odd count.
    const auto r = run_model("no_trace", toy_loop(1.0, -0.5, R"({"stop_time": 5, "step": 1})"), "run", "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 6u);
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        const double calls = double(i + 1);
        EXPECT_EQ(csv.at(i, "y.0[1]"), calls) << "RWork at row " << i;
        EXPECT_EQ(csv.at(i, "y.0[2]"), calls) << "IWork at row " << i;
        EXPECT_EQ(csv.at(i, "y.0[3]"), calls) << "discrete state at row " << i;
        EXPECT_EQ(csv.at(i, "y.1[0]"), (i + 1) % 2 == 1 ? calls : calls - 1) << "output port 1 at row " << i;
    }
    // ... while the host did evaluate the loop more often than it solved it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(algebraic loops: (\d+) solutions, (\d+) evaluations, (\d+) Jacobians)"))) << r.err;
    EXPECT_EQ(std::stoul(m[1]), 6u);
    EXPECT_GT(std::stoul(m[2]), std::stoul(m[1]) + 1);
    EXPECT_GE(std::stoul(m[3]), 1u);
}

TEST(HostLoops, ALoopWithoutASolutionStopsTheRunAndKeepsTheRowsBefore)
{
    // y = u + v, u = y: any y solves it while v = 0, none once v = 1 at t = 2.
    const auto dir = kvtest::scratch_dir("loops_no_solution");
    kvtest::write_file(dir / "model.json", R"({
      "solver": {"stop_time": 4, "step": 1},
      "blocks": {
        "v": {"type": "step", "time": 2, "before": 0, "after": 1},
        "y": {"sfunction": "TrialCount", "parameters": [1], "inputs": [["k.0[0]"], ["v.0[0]"]]},
        "k": {"sfunction": "PassThrough", "parameters": [1, 1], "inputs": [["y.0[0]"]]}
      }})");
    const auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' -o '" + (dir / "out.csv").string() +
                                       "' --quiet --plugins '" KELVARN_TEST_PLUGIN_DIR "'");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    for (const char *part : {"the algebraic loop of the blocks 'y', 'k' does not converge at t = 2 s", "cut signals: ",
                             "residual", "y.0[0] 1 (guess 0)", "the results keep 2 rows, up to t = 1 s"})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << " in: " << r.err;
    // One line for the error, one for the rows kept.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    const Csv csv = kvtest::parse_csv(kvtest::read_file((dir / "out.csv").string()));
    ASSERT_EQ(csv.rows.size(), 2u);
    EXPECT_EQ(csv.at(1, "time"), 1.0);
}

TEST(HostLoops, CheckListsTheLoopsAndTheirCuts)
{
    const auto plain = run_model("check_cut", toy_loop(1.0, -0.5, R"({"stop_time": 1})"), "check");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_NE(plain.out.find("algebraic loop of 'y', 'k': cut at y.0[0]\n"), std::string::npos) << plain.out;
    // The loop's blocks run side by side, before the block that reads it.
    EXPECT_LT(plain.out.find("  k (PassThrough)"), plain.out.find("  after (PassThrough)")) << plain.out;

    // A first guess moves the cut to its signal, and is the first guess.
    const auto guessed = run_model("check_start", toy_loop(1.0, -0.5, R"({"stop_time": 1})", R"({"start": {"k.0[0]": -1}})"), "check");
    ASSERT_EQ(guessed.exit_code, 0) << guessed.err;
    EXPECT_NE(guessed.out.find("algebraic loop of 'y', 'k': cut at k.0[0] (start -1)\n"), std::string::npos) << guessed.out;
}

TEST(HostLoops, FirstGuessesAreChecked)
{
    const struct {
        const char *loops, *part;
    } cases[] = {
        {R"({"start": {"after.0[0]": 1}})", "loops.start 'after.0[0]': the signal is not inside an algebraic loop"},
        {R"({"start": {"k.0[0:1]": [1, 2]}})", "gives 2 values for 1 signal element"},
        {R"({"start": {"k.0[0]": "one"}})", "a first guess is a number or a list of numbers"},
        {R"({"start": {"nowhere.0[0]": 1}})", "names no block of the model"},
        {R"({"begin": {}})", "unknown key 'begin'"},
    };
    for (const auto &c : cases) {
        const auto r = run_model("bad_start", toy_loop(1.0, -0.5, R"({"stop_time": 1})", c.loops), "check");
        EXPECT_EQ(r.exit_code, 2) << c.loops;
        EXPECT_NE(r.err.find(c.part), std::string::npos) << c.loops << ": " << r.err;
    }
}

TEST(HostLoops, ALoopThatFeedsAStateIsSolvedAtTheSolversPointsToo)
{
    // The lag x' = u - x reads the loop's y = x / 1.5 (y = u_y + x, u_y =
    // -0.5 y): x' = -x / 3, x = exp(-t / 3). Held between major steps, y
    // would lag the state by a step and miss this by far more than the
    // bound below.
    const auto r = run_model("with_states", R"({
      "solver": {"stop_time": 3, "output_interval": 0.5, "rtol": 1e-10},
      "blocks": {
        "x": {"sfunction": "Lag", "parameters": [1, 1], "inputs": [["y.0[0]"]]},
        "y": {"sfunction": "TrialCount", "parameters": [1], "inputs": [["k.0[0]"], ["x.0[0]"]]},
        "k": {"sfunction": "PassThrough", "parameters": [1, -0.5], "inputs": [["y.0[0]"]]}
      }})", "run", "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 7u);
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        const double t = csv.at(i, "time"), x = csv.at(i, "x.0[0]");
        EXPECT_NEAR(x, std::exp(-t / 3.0), 1e-8) << "t = " << t;
        EXPECT_NEAR(csv.at(i, "y.0[0]"), x / 1.5, 1e-10 * x) << "t = " << t;
    }
    // Solved at the solver's points: more solutions than major steps.
    std::smatch steps, loops;
    ASSERT_TRUE(std::regex_search(r.err, steps, std::regex(R"((\d+) major steps)"))) << r.err;
    ASSERT_TRUE(std::regex_search(r.err, loops, std::regex(R"(algebraic loops: (\d+) solutions)"))) << r.err;
    EXPECT_GT(std::stoul(loops[1]), 2 * std::stoul(steps[1])) << r.err;
}

TEST(HostLoops, ACutSignalThatCopiesAnOutsideValueIsGuessedExactly)
{
    // The loop q -> m -> w -> n -> a -> q, cut at a = x1 + 0 (x1 = exp(-t),
    // from outside), with x2 outside too, fed by q; m and n multiply by 0.
    // a comes out as x1 whatever the guess: after two solutions it is
    // guessed as x1 exactly, and what q reads is x1 bit for bit, as a
    // condenser that reads its own mean pressure as its inlet pressure
    // sees that pressure, at no Newton step. Guessed from the history
    // alone it was within the loop's tolerance only (5.7e-7 seen).
    const auto r = run_model("copy", R"({
      "solver": {"stop_time": 5, "output_interval": 0.25},
      "loops": {"start": {"a.0[0]": 1}},
      "blocks": {
        "x1": {"sfunction": "Lag", "parameters": [1, 1], "inputs": [[0]]},
        "x2": {"sfunction": "Lag", "parameters": [3, 0], "inputs": [["q.0[0]"]]},
        "m": {"sfunction": "PassThrough", "parameters": [1, 0], "inputs": [["q.0[0]"]]},
        "w": {"sfunction": "Adder", "parameters": [100], "inputs": [["x2.0[0]"], ["m.0[0]"]]},
        "n": {"sfunction": "PassThrough", "parameters": [1, 0], "inputs": [["w.0[0]"]]},
        "a": {"sfunction": "Adder", "parameters": [100], "inputs": [["x1.0[0]"], ["n.0[0]"]]},
        "q": {"sfunction": "PassThrough", "parameters": [1, 1], "inputs": [["a.0[0]"]]}
      },
      "record": ["x1.0[0]", "x2.0[0]", "q.0[0]"]})", "run", "");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 21u);
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        const double t = csv.at(i, "time");
        EXPECT_EQ(csv.at(i, "q.0[0]"), csv.at(i, "x1.0[0]")) << "t = " << t;
        EXPECT_NEAR(csv.at(i, "x1.0[0]"), std::exp(-t), 1e-5) << "t = " << t;
    }
    // One evaluation per solution, no Jacobian.
    std::smatch loops;
    ASSERT_TRUE(std::regex_search(r.err, loops, std::regex(R"(algebraic loops: (\d+) solutions, (\d+) evaluations, (\d+) Jacobians)")))
        << r.err;
    EXPECT_EQ(loops[1], loops[2]) << r.err;
    EXPECT_EQ(loops[3], "0") << r.err;
}

// y = sqrt(c - y) through SquareRoot, which refuses a negative input:
// y = (sqrt(1 + 4 c) - 1) / 2, c stepping from 1 to 2 at t = 1.
std::string root_loop(double start)
{
    char loops[64];
    std::snprintf(loops, sizeof loops, R"({"start": {"y.0[0]": %g}})", start);
    return R"({"solver": {"stop_time": 2, "step": 1}, "loops": )" + std::string(loops) + R"(,
      "blocks": {
        "c": {"type": "step", "time": 1, "before": 1, "after": 2},
        "w": {"sfunction": "PassThrough", "parameters": [1, -1], "inputs": [["y.0[0]"]]},
        "u": {"sfunction": "Adder", "parameters": [100], "inputs": [["c.0[0]"], ["w.0[0]"]]},
        "y": {"sfunction": "SquareRoot", "parameters": [], "inputs": [["u.0[0]"]]}
      }})";
}

TEST(HostLoops, ATrialABlockRefusesIsAFailedTrialNotTheRunsEnd)
{
    // From y = 1 the block sees u = 0, and the Jacobian's trial one step
    // further, u = -1e-7, which it refuses: the host takes the step on the
    // other side, and the loop is solved.
    const auto r = run_model("root", root_loop(1.0));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 3u);
    for (std::size_t i = 0; i < csv.rows.size(); ++i) {
        const double c = csv.at(i, "c.0[0]"), y = (std::sqrt(1.0 + 4.0 * c) - 1.0) / 2.0;
        EXPECT_NEAR(csv.at(i, "y.0[0]"), y, 2.5e-7 * y * 10) << "t = " << csv.at(i, "time");
    }
}

TEST(HostLoops, AFirstGuessABlockRefusesStopsWithTheBlocksOwnMessage)
{
    // From y = 2 the block sees u = -1: nothing to iterate from.
    const auto r = run_model("root_refused", root_loop(2.0));
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("block 'y' (SquareRoot) in mdlOutputs at t = 0 s: the input is negative"), std::string::npos) << r.err;
}

TEST(HostLoops, ALoopThatWouldNeedTooManyCutsIsRefused)
{
    // Each block feeds 999 of its own elements back to itself: 1998 cuts.
    const auto r = run_model("too_many_cuts", R"({"solver": {"stop_time": 1},
      "blocks": {
        "p": {"sfunction": "PassThrough", "parameters": [1000, 0.5], "inputs": [["p.0[1:1000]", "q.0[0]"]]},
        "q": {"sfunction": "PassThrough", "parameters": [1000, 0.5], "inputs": [["q.0[1:1000]", "p.0[0]"]]}
      }})", "check");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("the algebraic loop of the blocks 'p', 'q' would need more than 1000 cut signals; break it with memory blocks"),
              std::string::npos) << r.err;
}

} // namespace
