// Bad input to the kelvarn program: each gets one message naming what is
// wrong and where, and a non-zero exit status.
#include <gtest/gtest.h>

#include <algorithm>

#include "kelvarn_run.hpp"

namespace {

struct BadInput {
    const char *what;
    int exit_code;
    const char *message[3]; // fragments the message must hold
};

const char *const THROTTLE = R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
                                 "inputs": [[0.5, 1016600, 292800, 249700]]})";

std::string with_blocks(const std::string &blocks)
{
    return "{\"solver\": {\"stop_time\": 1, \"step\": 1}, \"blocks\": {" + blocks + "}}";
}

TEST(BadInput, EachGetsAClearMessageAndANonZeroExit)
{
    const std::string throttle = THROTTLE;
    const std::vector<std::pair<std::string, BadInput>> cases = {
        {"{\n  \"solver\": {\"stop_time\": 1},\n  \"blocks\": {\"a\": {\"type\": \"constant\" \"value\": 1}}\n}",
         {"malformed JSON", 2, {"model.json:3:", "malformed JSON", nullptr}}},
        {with_blocks(R"("a": {"type": "integrator"})"),
         {"unknown built-in", 2, {"block 'a'", "unknown block type 'integrator'", "constant, step"}}},
        {with_blocks(R"("a": {"sfunction": "Valve", "parameters": []})"),
         {"unknown S-function", 2, {"block 'a'", "no plug-in 'Valve.so'", "--plugins"}}},
        {with_blocks(R"("a": {"sfunction": "../plugins/Throttle", "parameters": []})"),
         {"S-function name that is a path", 2, {"block 'a'", "is not an identifier", nullptr}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}],
                      "inputs": [[0.5, 1016600, 292800, 249700]]})"),
         {"too few dialog parameters", 2, {"block 'valve' (Throttle)", "takes 2 dialog parameters", "gives 1"}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
                      "inputs": [[0.5, 1016600, 292800]]})"),
         {"port width", 2, {"block 'valve'", "input port 0", "takes 4 elements on input port 0; the model wires 3"}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
                      "inputs": [["opening.0[0]", 1016600, 292800, 249700]]})"),
         {"reference to a missing block", 2, {"input port 0, element 0", "'opening.0[0]'", "names no block"}}},
        {with_blocks(R"("opening": {"type": "constant", "value": 0.5},
                      "valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
                      "inputs": [["opening.1[0]", 1016600, 292800, 249700]]})"),
         {"reference to a missing port", 2, {"'opening.1[0]'", "has 1 output port", nullptr}}},
        {with_blocks(R"("opening": {"type": "constant", "value": 0.5},
                      "valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
                      "inputs": [["opening.0[3]", 1016600, 292800, 249700]]})"),
         {"reference to a missing element", 2, {"'opening.0[3]'", "has 1 element (0 to 0)", nullptr}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"Cv": 3e-7}, "R134a"],
                      "inputs": [[0.5, 1016600, 292800, 249700]]})"),
         {"missing structure field", 2, {"block 'valve' (Throttle) in mdlOutputs", "dialog parameter 0 has no field \"C_eev\"", nullptr}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": "big"}, "R134a"],
                      "inputs": [[0.5, 1016600, 292800, 249700]]})"),
         {"field of the wrong kind", 2, {"dialog parameter 0, field \"C_eev\", must be a number", nullptr, nullptr}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, 134],
                      "inputs": [[0.5, 1016600, 292800, 249700]]})"),
         {"fluid name that is no string", 2, {"block 'valve' (Throttle) in mdlStart", "dialog parameter 1 must be a string", nullptr}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134z"],
                      "inputs": [[0.5, 1016600, 292800, 249700]]})"),
         {"unknown fluid", 2, {"block 'valve' (Throttle) in mdlStart", "does not know the fluid \"R134z\"", nullptr}}},
        {with_blocks(throttle + R"(, "x": {"type": "constant", "value": 1, "inputs": []})"),
         {"unknown key", 2, {"block 'x'", "unknown key 'inputs'", nullptr}}},
        {with_blocks(R"("opening": {"type": "constant", "value": 0.5},
                      "valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
                      "inputs": [["opening.99999999999999999999999[0]", 1016600, 292800, 249700]]})"),
         {"port number beyond any integer", 2, {"'opening.99999999999999999999999[0]'", "has 1 output port", nullptr}}},
        {R"({"solver": {"stop_time": 1e300, "step": 1e-300}, "blocks": {"a": {"type": "constant", "value": 1}}})",
         {"more time points than can be run", 2, {"solver.output_interval", "more than 1e9 points", nullptr}}},
        {R"({"solver": {"start_time": 1e20, "stop_time": 1.0000001e20, "step": 1e5}, "blocks": {"a": {"type": "constant", "value": 1}}})",
         {"a step that cannot move the time", 2, {"solver.output_interval", "too small to advance a time of 1e+20 s", nullptr}}},
        {R"({"blocks": {"a": {"type": "constant", "value": 1}}})",
         {"no solver", 2, {"needs a \"solver\"", nullptr, nullptr}}},
    };
    for (const auto &[text, c] : cases) {
        const auto dir = kvtest::scratch_dir("bad_input");
        kvtest::write_file(dir / "model.json", text);
        // Run from the build folder, whose Kelvarn_files/ has the property library.
        auto r = kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' -o '" + (dir / "out.csv").string() + "' --quiet");
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": one line\n" << r.err;
        EXPECT_NE(r.err.find("model.json"), std::string::npos) << c.what << ": names the file\n" << r.err;
        for (const char *m : c.message)
            if (m) {
                EXPECT_NE(r.err.find(m), std::string::npos) << c.what << ": expected \"" << m << "\" in\n" << r.err;
            }
    }
}

TEST(BadInput, RecordingASignalThatDoesNotExist)
{
    const auto dir = kvtest::scratch_dir("bad_record");
    kvtest::write_file(dir / "model.json", R"({"solver": {"stop_time": 1}, "blocks": {)" + std::string(THROTTLE) +
                                               R"(}, "record": ["valve.0[1]"]})");
    for (const char *command : {"check model.json", "run model.json -o out.csv --quiet"}) {
        auto r = kvtest::run_kelvarn(command, dir.string());
        EXPECT_EQ(r.exit_code, 2) << command;
        EXPECT_NE(r.err.find("record: the signal 'valve.0[1]'"), std::string::npos) << command << "\n" << r.err;
    }
}

TEST(BadInput, MissingPropertyLibraryNamesThePathTried)
{
    // A folder without Kelvarn_files/: the binding fails in mdlStart.
    const auto dir = kvtest::scratch_dir("no_property_library");
    kvtest::write_file(dir / "model.json", R"({"solver": {"stop_time": 1}, "blocks": {)" + std::string(THROTTLE) + "}}");
    auto r = kvtest::run_kelvarn("run model.json -o out.csv --quiet", dir.string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("block 'valve' (Throttle) in mdlStart: cannot load the property library "
                         "\"Kelvarn_files/libCoolProp.so\" (relative to the current folder)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("No such file"), std::string::npos) << "the loader's own reason\n" << r.err;
}

TEST(BadInput, UsageErrors)
{
    EXPECT_EQ(kvtest::run_kelvarn("").exit_code, 2);
    EXPECT_EQ(kvtest::run_kelvarn("simulate x.json").exit_code, 2);
    auto r = kvtest::run_kelvarn("run --frobnicate x.json");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("unknown option '--frobnicate'"), std::string::npos) << r.err;
    r = kvtest::run_kelvarn("run does-not-exist.json");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("does-not-exist.json: cannot open the model file"), std::string::npos) << r.err;
    r = kvtest::run_kelvarn("run --help");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("usage: kelvarn run MODEL"), std::string::npos);
}

} // namespace
