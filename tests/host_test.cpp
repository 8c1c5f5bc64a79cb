// The host with toy plug-ins whose answers are exact: execution order,
// wiring by element, literal inputs, memory blocks, loop reports, errors
// raised by a block during a run.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

using kvtest::Csv;
using kvtest::run_kelvarn;

// Runs `model` (JSON text) with the toy plug-ins; the CSV goes to stdout.
kvtest::Result run_model(const std::string &name, const std::string &model, const std::string &command = "run")
{
    const auto dir = kvtest::scratch_dir("host_" + name);
    kvtest::write_file(dir / "model.json", model);
    return run_kelvarn(command + " '" + (dir / "model.json").string() + "' --quiet --plugins '" KELVARN_TEST_PLUGIN_DIR "'");
}

TEST(HostOrder, BlocksRunAfterWhatFeedsThemWhateverTheFileOrder)
{
    // Written consumer first: b reads a, a reads c.
    const std::string model = R"({
      "solver": {"stop_time": 1, "step": 1},
      "blocks": {
        "b": {"sfunction": "PassThrough", "parameters": [1, 2], "inputs": [["a.0[0]"]]},
        "a": {"sfunction": "PassThrough", "parameters": [1, 3], "inputs": [["c.0[0]"]]},
        "c": {"type": "constant", "value": 7}
      }})";
    auto check = run_model("order_check", model, "check");
    ASSERT_EQ(check.exit_code, 0) << check.err;
    const auto pc = check.out.find("  c (constant)"), pa = check.out.find("  a (PassThrough)"),
               pb = check.out.find("  b (PassThrough)");
    ASSERT_NE(pc, std::string::npos) << check.out;
    EXPECT_LT(pc, pa);
    EXPECT_LT(pa, pb);

    auto run = run_model("order_run", model);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Csv csv = kvtest::parse_csv(run.out);
    ASSERT_EQ(csv.rows.size(), 2u);
    EXPECT_EQ(csv.at(0, "b.0[0]"), 42.0); // evaluated after a at the same step
}

TEST(HostWiring, ElementsRangesWholePortsAndLiterals)
{
    const std::string model = R"({
      "solver": {"stop_time": 1, "step": 1},
      "blocks": {
        "src": {"type": "constant", "value": [10, 20, 30]},
        "pick": {"sfunction": "PassThrough", "parameters": [3, 1], "inputs": [["src.0[2]", 5, "src.0[0]"]]},
        "range": {"sfunction": "PassThrough", "parameters": [3, 1], "inputs": [["src.0[1:3]", -1.5]]},
        "whole": {"sfunction": "PassThrough", "parameters": [3, 2], "inputs": ["src.0"]}
      },
      "record": ["pick.0", "range.0[0:3]", "whole"]})";
    auto r = run_model("wiring", model);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(r.out);
    const std::map<std::string, double> expected = {
        {"pick.0[0]", 30}, {"pick.0[1]", 5}, {"pick.0[2]", 10},
        {"range.0[0]", 20}, {"range.0[1]", 30}, {"range.0[2]", -1.5},
        {"whole.0[0]", 20}, {"whole.0[1]", 40}, {"whole.0[2]", 60}};
    ASSERT_EQ(csv.columns.size(), expected.size() + 1);
    for (const auto &[col, v] : expected) EXPECT_EQ(csv.at(1, col), v) << col;
}

TEST(HostMemory, BreaksALoopAndHoldsThePreviousMajorStep)
{
    // sum(t_k) = 1 + sum(t_{k-1}), sum(t_0) = 1 + initial.
    const std::string model = R"({
      "solver": {"stop_time": 4, "step": 1},
      "blocks": {
        "sum": {"sfunction": "Adder", "parameters": [1e9], "inputs": [[1], ["last.0[0]"]]},
        "last": {"type": "memory", "initial": 0.5, "inputs": [["sum.0[0]"]]}
      }})";
    auto r = run_model("memory", model);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(csv.at(k, "time"), double(k));
        EXPECT_EQ(csv.at(k, "sum.0[0]"), 1.5 + double(k));
        EXPECT_EQ(csv.at(k, "last.0[0]"), 0.5 + double(k));
    }
}

TEST(HostLoops, ALoopOfFeedthroughBlocksWithoutASolutionIsReportedWithItsBlocks)
{
    const std::string model = R"({
      "solver": {"stop_time": 1},
      "blocks": {
        "c": {"type": "constant", "value": 1},
        "x": {"sfunction": "Adder", "parameters": [10], "inputs": [["c.0[0]"], ["z.0[0]"]]},
        "y": {"sfunction": "PassThrough", "parameters": [1, 1], "inputs": [["x.0[0]"]]},
        "z": {"sfunction": "PassThrough", "parameters": [1, 1], "inputs": [["y.0[0]"]]},
        "outside": {"sfunction": "PassThrough", "parameters": [1, 1], "inputs": [["z.0[0]"]]}
      }})";
    // x = 1 + x has no solution: the host's iteration on the loop fails at
    // the start time, before the first row, so the model is refused.
    auto r = run_model("loop", model, "check");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("algebraic loop"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'x', 'y', 'z'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("at t = 0 s"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("'outside'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("memory block"), std::string::npos) << r.err;
}

TEST(HostErrors, ABlockErrorStopsTheRunAndKeepsTheRowsBefore)
{
    // The ramp crosses the Adder's limit of 2.5 between t = 2 and t = 3.
    const auto dir = kvtest::scratch_dir("host_block_error");
    kvtest::write_file(dir / "model.json", R"({
      "solver": {"stop_time": 5, "step": 1},
      "blocks": {
        "ramp": {"type": "timeseries", "points": [[0, 0], [5, 5]]},
        "sum": {"sfunction": "Adder", "parameters": [2.5], "inputs": [["ramp.0[0]"], [0]]}
      }})");
    auto r = run_kelvarn("run model.json -o out.csv --plugins '" KELVARN_TEST_PLUGIN_DIR "'", dir.string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("block 'sum' (Adder) in mdlOutputs at t = 3 s: the sum exceeds the limit"), std::string::npos) << r.err;
    const Csv csv = kvtest::parse_csv(kvtest::read_file((dir / "out.csv").string()));
    ASSERT_EQ(csv.rows.size(), 3u);
    EXPECT_EQ(csv.at(2, "sum.0[0]"), 2.0);
}

} // namespace

namespace {

TEST(HostMemory, TwoMemoriesFeedingEachOtherSwapTheirValues)
{
    const std::string model = R"({
      "solver": {"stop_time": 3, "step": 1},
      "blocks": {
        "a": {"type": "memory", "initial": 1, "inputs": [["b.0[0]"]]},
        "b": {"type": "memory", "initial": 2, "inputs": [["a.0[0]"]]}
      }})";
    auto r = run_model("memory_swap", model);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(csv.at(k, "a.0[0]"), k % 2 ? 2.0 : 1.0);
        EXPECT_EQ(csv.at(k, "b.0[0]"), k % 2 ? 1.0 : 2.0);
    }
}

// x_k = gain x_(k-1) through a memory block, from 1, in steps of 1 s.
std::string memory_gain_loop(double gain, int stop_time)
{
    return R"({
      "solver": {"stop_time": )" + std::to_string(stop_time) + R"(, "step": 1},
      "blocks": {
        "g": {"type": "gain", "gain": )" + std::to_string(gain) + R"(, "inputs": [["last.0[0]"]]},
        "last": {"type": "memory", "initial": 1, "inputs": [["g.0[0]"]]}
      }})";
}

TEST(HostMemory, ALoopThatDivergesWhenIteratedOncePerStepIsWarnedOfOnce)
{
    // x_k = g x_(k-1) through a memory block: with g below -1 the held value
    // swings up and down by more at every step (the iteration of a loop
    // whose gain is beyond -1), which the block says once, at the 12th such
    // step in a row, and the run goes on unchanged; with g above -1 the
    // swings shrink, and with g = -1 (two memories swapping, above) they
    // keep their size: no warning.
    struct Case {
        double gain;
        std::size_t warnings;
    };
    for (const Case c : {Case{-1.2, 1}, Case{-0.8, 0}, Case{-1.0, 0}}) {
        SCOPED_TRACE("gain " + std::to_string(c.gain));
        auto r = run_model("memory_swing", memory_gain_loop(c.gain, 30));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::size_t n = 0;
        for (auto at = r.err.find("has swung up and down"); at != std::string::npos;
             at = r.err.find("has swung up and down", at + 1))
            ++n;
        EXPECT_EQ(n, c.warnings) << r.err;
        if (c.warnings) {
            EXPECT_NE(r.err.find("block 'last' (memory): at t = 12 s its element 0"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Wire the loop without the memory block"), std::string::npos) << r.err;
        }
        const Csv csv = kvtest::parse_csv(r.out);
        ASSERT_EQ(csv.rows.size(), 31u);
        EXPECT_DOUBLE_EQ(csv.at(30, "last.0[0]"), std::pow(c.gain, 30));
    }
}

TEST(HostMemory, AHeldValueThatRingsWithoutGrowingIsWarnedOfOnce)
{
    // x_k = g x_(k-1) over 400 steps: with g = -1 and -0.999 the held value
    // goes back and forth by about twice its size at every step and ends
    // each window of 50 steps near where it began; after three such windows
    // the block says so once (that the loop rings, and the way out), and
    // the run goes on unchanged. With g = -0.8 the swing has died out to
    // rounding before then: no warning. Neither swing grows.
    struct Case {
        double gain;
        bool warns;
    };
    for (const Case c : {Case{-1.0, true}, Case{-0.999, true}, Case{-0.8, false}}) {
        SCOPED_TRACE("gain " + std::to_string(c.gain));
        auto r = run_model("memory_ring", memory_gain_loop(c.gain, 400));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string said = "block 'last' (memory): at t = 149 s its element 0 has moved back and forth over the "
                                 "last 150 major steps without settling";
        EXPECT_EQ(r.err.find(said) != std::string::npos, c.warns) << r.err;
        EXPECT_EQ(r.err.find("back and forth"), r.err.rfind("back and forth")) << "once: " << r.err;
        EXPECT_EQ(r.err.find("has swung up and down"), std::string::npos) << r.err;
        if (c.warns) { EXPECT_NE(r.err.find("examples/cycle_direct.json), the loop has no lag"), std::string::npos) << r.err; }
        const Csv csv = kvtest::parse_csv(r.out);
        ASSERT_EQ(csv.rows.size(), 401u);
        EXPECT_DOUBLE_EQ(csv.at(400, "last.0[0]"), std::pow(c.gain, 400));
    }
}

} // namespace

namespace {

// A model of UserStyle blocks fed [1, 2] with `settings` (fields of its
// parameter 0), steps of 1 s to t = 5.
std::string user_style_model(const std::string &settings, const std::string &more = "")
{
    return R"({"solver": {"stop_time": 5, "step": 1}, "blocks": {
        "u": {"sfunction": "UserStyle", "parameters": [{"gain": 2)" + (settings.empty() ? "" : ", " + settings) +
           R"(}, "first"], "inputs": [[1, 2]]})" + more + "}}";
}

TEST(HostSdk, PerInstanceDataContiguousInputsAndDataTypes)
{
    // Two instances: each keeps its own user data and pointer work vector
    // (its gain and its count of calls), and reads its inputs side by side.
    auto r = run_model("sdk_instances", user_style_model("", R"(, "v": {"sfunction": "UserStyle",
        "parameters": [{"gain": -3}, "second"], "inputs": [["u.0[0]", 0.5]]})"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(csv.at(k, "u.0[0]"), 6.0);
        EXPECT_EQ(csv.at(k, "v.0[0]"), -3.0 * 6.5);
        EXPECT_EQ(csv.at(k, "u.0[1]"), double(k + 1));
        EXPECT_EQ(csv.at(k, "v.0[1]"), double(k + 1));
        EXPECT_EQ(csv.at(k, "u.0[2]"), 1.0);
    }
}

TEST(HostSdk, WhatABlockAsksForEndsTheRunAsItSays)
{
    struct Case {
        const char *what, *settings;
        int exit_code;
        double last_row; // time of the last row, or -1 for none
        const char *message;
    };
    const Case cases[] = {
        {"a stop request in mdlUpdate ends the run after that step", R"("stop_at": 2.5)", 0, 3,
         "block 'u' (UserStyle) asked the run to stop at t = 3 s"},
        {"an update that fails keeps the row of its time", R"("fail_update_at": 2)", 1, 2,
         "block 'u' (UserStyle) in mdlUpdate at t = 2 s: fail_update_at reached"},
        {"mexErrMsgTxt stops the run with its message", R"("error_at": 1)", 1, 0,
         "block 'u' (UserStyle) in mdlOutputs at t = 1 s: first: error_at 1 reached"},
        {"mexErrMsgTxt before the first row: a bad model", R"("error_at": 0)", 2, -1,
         "block 'u' (UserStyle) in mdlOutputs at t = 0 s: first: error_at 0 reached"},
        {"a data type other than double", R"("data_type": 6)", 2, -1,
         "in mdlInitializeSizes: input port 0 is declared of data type int32 (6); the kelvarn host carries double signals only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = kvtest::scratch_dir("host_sdk_requests");
        kvtest::write_file(dir / "model.json", user_style_model(c.settings));
        auto r = run_kelvarn("run model.json -o out.csv --plugins '" KELVARN_TEST_PLUGIN_DIR "'", dir.string());
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        const Csv csv = kvtest::parse_csv(kvtest::read_file((dir / "out.csv").string()));
        if (c.last_row < 0) {
            EXPECT_TRUE(csv.rows.empty());
        } else {
            ASSERT_FALSE(csv.rows.empty());
            EXPECT_EQ(csv.rows.back()[0], c.last_row);
            EXPECT_EQ(csv.at(csv.rows.size() - 1, "u.0[0]"), 6.0) << "the outputs of the last row's time";
        }
    }
}

} // namespace
