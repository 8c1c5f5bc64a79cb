// Bad input to the kelvarn program: each gets one message naming what is
// wrong and where, and a non-zero exit status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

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

// `depth` arrays inside one another around a number.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST(BadInput, EachGetsAClearMessageAndANonZeroExit)
{
    const std::string throttle = THROTTLE;
    const std::string memory_of = R"("c": {"type": "constant", "value": [1, 2]}, "m": {"type": "memory", "inputs": [["c.0[0:)";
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
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": []}, "R134a"],
                      "inputs": [[0.5, 1016600, 292800, 249700]]})"),
         {"an empty array where a number is read", 2,
          {"block 'valve' (Throttle)", "dialog parameter 0, field \"C_eev\", is an empty array ([]); a number is needed", nullptr}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, 134],
                      "inputs": [[0.5, 1016600, 292800, 249700]]})"),
         {"fluid name that is no string", 2, {"block 'valve' (Throttle) in mdlStart", "dialog parameter 1 must be a string", nullptr}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134z"],
                      "inputs": [[0.5, 1016600, 292800, 249700]]})"),
         {"unknown fluid", 2, {"block 'valve' (Throttle) in mdlStart", "does not know the fluid \"R134z\"", nullptr}}},
        {with_blocks(throttle + R"(, "x": {"type": "constant", "value": 1, "inputs": []})"),
         {"unknown key", 2, {"block 'x'", "unknown key 'inputs'", "(this block takes: type, value)"}}},
        {R"({"solver": {"stop_time": 1, "tolerance": 1e-6}, "blocks": {"a": {"type": "constant", "value": 1}}})",
         {"unknown solver key", 2, {"solver", "unknown key 'tolerance'",
                                    "(expected one of: atol, initial_step, max_step, method, output_interval, rtol, "
                                    "start, start_time, step, stop_time)"}}},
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
        // Faults of the model file that once went unreported or crashed.
        {"{\"solver\": {\"stop_time\": 1},\n \"blocks\": {\"a\": {\"type\": \"constant\", \"value\": 1},\n  \"a\": {\"type\": \"constant\", \"value\": 2}}}",
         {"two blocks of one name", 2, {"model.json:3:3:", "the key 'a' is given twice", "at line 2, column 13 and at line 3, column 3"}}},
        {"{\"solver\": {\"stop_time\": 1e400}, \"blocks\": {\"a\": {\"type\": \"constant\", \"value\": 1}}}",
         {"a number beyond a double's range", 2, {"model.json:1:26:", "the number 1e400 is beyond the range of a double", nullptr}}},
        {with_blocks(R"("a": {"type": "constant", "value": )" + nested(100000) + "}"),
         {"a value nested 100000 levels deep", 2, {"model.json:1:", "nested more than 100 levels deep", nullptr}}},
        {with_blocks(R"("valve": {"sfunction": "Throttle", "parameters": [)" + nested(11000) + R"(, "R134a"], "inputs": [[0.5, 1, 1, 1]]})"),
         {"a dialog parameter nested 11000 levels deep", 2, {"model.json:1:", "nested more than 100 levels deep", nullptr}}},
        {with_blocks(R"("a\u001b[2J\nb": {"type": "constant", "value": 1})"),
         {"control characters in a block name", 2, {"block 'a\\x1b[2J\\nb'", "must be an identifier", nullptr}}},
        {with_blocks(R"("a": {"type": "constant", "value": 1, "v\u001b\u0007": 2})"),
         {"control characters in a key", 2, {"unknown key 'v\\x1b\\x07'", nullptr, nullptr}}},
        {with_blocks(memory_of + R"(100000000]"]]})"),
         {"a memory range far beyond its source", 2, {"block 'm', input port 0", "'c.0[0:100000000]'", "has 2 elements (0 to 1)"}}},
        {with_blocks(memory_of + R"(4294967297]"]]})"),
         {"a memory range beyond 32 bits", 2, {"'c.0[0:4294967297]'", "has 2 elements (0 to 1)", nullptr}}},
        {with_blocks(R"("a": {"type": "memory", "inputs": [["b.0[0:100000000]"]]}, "b": {"type": "memory", "inputs": [["a.0[0:100000000]"]]})"),
         {"memory blocks sized only by one another", 2, {"block 'a'", "a memory block holds at most 1000000 elements", nullptr}}},
        {with_blocks(R"("a": {"type": "memory", "inputs": [["b.0[0:3]"]]}, "b": {"type": "memory", "inputs": [["a.0[0:2]"]]})"),
         {"memory blocks whose ranges disagree", 2, {"block 'a', input port 0, element 0", "'b.0[0:3]'", "has 2 elements (0 to 1)"}}},
        // Signal blocks: each key checked, the message naming the block, the
        // key and the value.
        {with_blocks(R"("g": {"type": "gain", "inputs": [[1]]})"),
         {"a gain without its gain", 2, {"block 'g'", "needs the key 'gain'", nullptr}}},
        {with_blocks(R"("g": {"type": "gain", "gain": [1, 2, 3], "inputs": [[1, 2]]})"),
         {"a gain list for another width", 2, {"block 'g'", "\"gain\" has 3 values for 2 elements", nullptr}}},
        {with_blocks(R"("g": {"type": "gain", "gain": "2", "inputs": [[1]]})"),
         {"a gain that is a string", 2, {"block 'g'", "\"gain\" must be a number or a non-empty list", "not \"2\""}}},
        {with_blocks(R"("g": {"type": "gain", "gain": 2, "inputs": [[]]})"),
         {"an input port of no elements", 2, {"block 'g', input port 0", "needs at least one element", nullptr}}},
        {with_blocks(R"("s": {"type": "sum", "signs": "+*", "inputs": [[1], [2]]})"),
         {"a sum sign that is no sign", 2, {"block 's'", "\"signs\" must be a string of '+' and '-'", "not '+*'"}}},
        {with_blocks(R"("s": {"type": "sum", "inputs": [[1], [2]]})"),
         {"a sum without signs", 2, {"block 's'", "needs the key 'signs'", nullptr}}},
        {with_blocks(R"("s": {"type": "sum", "signs": "+-", "inputs": [[1], [2], [3]]})"),
         {"a sum wired to more ports than signs", 2, {"block 's'", "takes 2 input ports (one per sign of \"signs\" '+-')", "the model wires 3"}}},
        {with_blocks(R"("s": {"type": "sum", "signs": "+-", "inputs": [[1, 2], [1, 2, 3]]})"),
         {"sum ports of different widths", 2, {"block 's', input port 0", "has 2 elements and input port 1 3", nullptr}}},
        {with_blocks(R"("p": {"type": "product", "ops": 5, "inputs": [[1], [2]]})"),
         {"product operations that are no string", 2, {"block 'p'", "\"ops\" must be a string of '*' and '/'", "not 5"}}},
        {with_blocks(R"("l": {"type": "saturation", "lower": 3, "upper": 1, "inputs": [[1]]})"),
         {"a saturation upside down", 2, {"block 'l'", "\"lower\" 3 is above \"upper\" 1", nullptr}}},
        {with_blocks(R"("l": {"type": "saturation", "inputs": [[1]]})"),
         {"a saturation without limits", 2, {"block 'l'", "needs \"lower\", \"upper\" or both", nullptr}}},
        {with_blocks(R"("f": {"type": "lookup", "x": [0, 2, 1], "y": [0, 1, 2], "inputs": [[1]]})"),
         {"a table whose x falls back", 2, {"block 'f'", "\"x\" must increase strictly: x[2] = 1 follows 2", nullptr}}},
        {with_blocks(R"("f": {"type": "lookup", "x": [0, 1, 2], "y": [0, 1], "inputs": [[1]]})"),
         {"a table of unequal lists", 2, {"block 'f'", "\"y\" has 2 values for 3 points of \"x\"", nullptr}}},
        {with_blocks(R"("f": {"type": "lookup", "x": [0], "y": [0], "inputs": [[1]]})"),
         {"a table of one point", 2, {"block 'f'", "\"x\" needs at least two points, not 1", nullptr}}},
        {with_blocks(R"("f": {"type": "lookup", "x": [0, 1], "y": [0, 1], "outside": "wrap", "inputs": [[1]]})"),
         {"a table's unknown outside rule", 2, {"block 'f'", "\"outside\" must be one of \"clamp\", \"extrapolate\"", "not \"wrap\""}}},
        {with_blocks(R"("f": {"type": "lag", "T": 0, "inputs": [[1]]})"),
         {"a lag of no time constant", 2, {"block 'f'", "\"T\" must be positive (s), not 0", nullptr}}},
        {with_blocks(R"("f": {"type": "lag", "T": [1, -2], "inputs": [[1, 1]]})"),
         {"a lag's negative time constant in a list", 2, {"block 'f'", "\"T\" must be positive (s), not -2", nullptr}}},
        {with_blocks(R"("c": {"type": "pid", "u_max": 1, "inputs": [[1]]})"),
         {"a pid without action", 2, {"block 'c'", "a pid needs at least one non-zero action", nullptr}}},
        {with_blocks(R"("c": {"type": "pid", "Kp": 1, "Ki": 1, "Ti": 2, "inputs": [[1]]})"),
         {"a pid given Ki and Ti", 2, {"block 'c'", "give \"Ki\" or \"Ti\"", "not both"}}},
        {with_blocks(R"("c": {"type": "pid", "Kp": 1, "Ti": -2, "inputs": [[1]]})"),
         {"a pid's negative integral time", 2, {"block 'c'", "\"Ti\" must be positive (s), not -2", nullptr}}},
        {with_blocks(R"("c": {"type": "pid", "Ti": 2, "inputs": [[1]]})"),
         {"a pid's integral time without Kp", 2, {"block 'c'", "\"Ti\" 2 needs a non-zero \"Kp\"", nullptr}}},
        {with_blocks(R"("c": {"type": "pid", "Kp": 1, "u_min": 1, "u_max": 0.5, "inputs": [[1]]})"),
         {"a pid's limits upside down", 2, {"block 'c'", "\"u_min\" 1 must be below \"u_max\" 0.5", nullptr}}},
        {with_blocks(R"("c": {"type": "pid", "Kp": 1, "anti_windup": "reset", "inputs": [[1]]})"),
         {"a pid's unknown anti-windup", 2, {"block 'c'", "\"anti_windup\" must be one of \"clamping\", \"back_calculation\", \"none\"", "not \"reset\""}}},
        {with_blocks(R"("c": {"type": "pid", "Kp": 1, "Ki": 1, "Tt": 2, "inputs": [[1]]})"),
         {"a tracking time without back-calculation", 2, {"block 'c'", "\"Tt\" is the tracking time", "anti-windup is 'clamping'"}}},
        {with_blocks(R"("c": {"type": "pid", "Kd": 1, "inputs": [[1]]})"),
         {"derivative action alone without a filter", 2, {"block 'c'", "needs the filter time constant \"Tf\"", nullptr}}},
        {with_blocks(R"("c": {"type": "pid", "Kp": 1, "initial": [0, 1, 2], "inputs": [[1, 2]]})"),
         {"a pid's initial values for another width", 2, {"block 'c'", "\"initial\" has 3 values for 2 elements", nullptr}}},
        {with_blocks(R"("r": {"type": "ramp", "start_time": 1})"),
         {"a ramp without slope", 2, {"block 'r'", "needs the key 'slope'", nullptr}}},
        {with_blocks(R"("w": {"type": "sine", "frequency": -1})"),
         {"a sine of negative frequency", 2, {"block 'w'", "\"frequency\" must not be negative (Hz), not -1", nullptr}}},
        {with_blocks(R"("w": {"type": "sine", "frequency": 1, "amplitude": [1, 2], "bias": [0, 1, 2]})"),
         {"a sine's lists of different lengths", 2, {"block 'w'", "\"amplitude\" has 2 values and \"bias\" 3", nullptr}}},
        {R"({"solver": {"stop_time": 1, "atol": [1e-6, 1e-6, 1e-6]}, "blocks": {"u": {"type": "constant", "value": [1, 2]},
             "lag": {"type": "lag", "T": 1, "inputs": ["u.0"]}}})",
         {"tolerances for the states of built-in blocks", 2, {"solver.atol has 3 tolerances", "block 'lag' (lag) 2 states from index 0", nullptr}}},
        {with_blocks(R"("k": {"type": "clock", "inputs": [[1]]})"),
         {"a clock given inputs", 2, {"block 'k'", "unknown key 'inputs'", nullptr}}},
    };
    for (const auto &[text, c] : cases) {
        const auto dir = kvtest::scratch_dir("bad_input");
        kvtest::write_file(dir / "model.json", text);
        // Run from the build folder, whose Kelvarn_files/ has the property
        // library. Every case is refused before a first row, so check
        // reports it as run does.
        for (const std::string command : {"run", "check"}) {
            auto r = kvtest::run_kelvarn(command + " '" + (dir / "model.json").string() + "'" +
                                         (command == "run" ? " -o '" + (dir / "out.csv").string() + "' --quiet" : ""));
            EXPECT_EQ(r.exit_code, c.exit_code) << command << ": " << c.what << "\n" << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << command << ": " << c.what << ": one line\n" << r.err;
            EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << command << ": " << c.what << ": no raw ESC";
            EXPECT_NE(r.err.find("model.json"), std::string::npos) << command << ": " << c.what << ": names the file\n" << r.err;
            for (const char *m : c.message)
                if (m) {
                    EXPECT_NE(r.err.find(m), std::string::npos) << command << ": " << c.what << ": expected \"" << m << "\" in\n" << r.err;
                }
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

TEST(BadInput, ResultsThatWouldOverwriteAFileTheModelReadsAreRefused)
{
    // Compared by identity: another spelling of the path, a hard link and a
    // symbolic link are the same file.
    const auto dir = kvtest::scratch_dir("output_over_input");
    const std::string model = R"({"solver": {"stop_time": 1}, "blocks": {"in": {"type": "timeseries", "file": "points.csv"}}})";
    const std::string points = "t,v\n0,1\n1,2\n";
    kvtest::write_file(dir / "model.json", model);
    kvtest::write_file(dir / "points.csv", points);
    std::filesystem::create_hard_link(dir / "model.json", dir / "hard.json");
    std::filesystem::create_symlink(dir / "points.csv", dir / "link.csv");
    struct Case {
        const char *output, *message;
    };
    for (const Case &c : {Case{"model.json", "is the model file itself"}, Case{"./sub/../model.json", "is the model file itself"},
                          Case{"hard.json", "is the model file itself"},
                          Case{"points.csv", "is the file './points.csv' that block 'in' (timeseries) reads"},
                          Case{"link.csv", "that block 'in' (timeseries) reads"}}) {
        std::filesystem::create_directories(dir / "sub");
        auto r = kvtest::run_kelvarn(std::string("run model.json --quiet -o ") + c.output, dir.string());
        EXPECT_EQ(r.exit_code, 2) << c.output << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.output << "\n" << r.err;
        EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
        EXPECT_EQ(kvtest::read_file((dir / "model.json").string()), model);
        EXPECT_EQ(kvtest::read_file((dir / "points.csv").string()), points);
    }
    auto r = kvtest::run_kelvarn("run model.json --quiet -o out.csv", dir.string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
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

// The Condenser example with one text of its parameters replaced.
std::string condenser_with(const std::vector<std::pair<std::string, std::string>> &replacements)
{
    std::string text = kvtest::read_file(KELVARN_SOURCE_DIR "/examples/condenser.json");
    for (const auto &[pattern, value] : replacements) text = std::regex_replace(text, std::regex(pattern), value);
    return text;
}

TEST(BadInput, CondenserTubesThatVanishAreRefusedAtInitialisation)
{
    // Positive dimensions whose area or volume underflows: without the check
    // they pass and the first derivative is NaN.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> fields;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"a diameter of 1e-200 m", {{R"("D_tubos": *[0-9.eE+-]+)", R"("D_tubos": 1e-200)"}},
         "a volume of 0 m3 (N_pasos = 4, N_tubos = 4, L_tubos = 0.7 m, D_tubos = 1e-200 m); both must be finite and at least 1e-150"},
        {"1e-300 passes of 1e-300 tubes",
         {{R"("N_pasos": *[0-9.eE+-]+)", R"("N_pasos": 1e-300)"}, {R"("N_tubos": *[0-9.eE+-]+)", R"("N_tubos": 1e-300)"}},
         "a heat-transfer area of 0 m2"},
        {"a diameter of 1e-80 m (an area of 1e-79 m2, a volume of 1e-160 m3)", {{R"("D_tubos": *[0-9.eE+-]+)", R"("D_tubos": 1e-80)"}},
         "both must be finite and at least 1e-150"},
        {"a negative tube count", {{R"("N_tubos": *[0-9.eE+-]+)", R"("N_tubos": -4)"}}, "all four must be positive"},
        {"an empty length", {{R"("L_tubos": *[0-9.eE+-]+)", R"("L_tubos": [])"}},
         "dialog parameter 0, field \"L_tubos\", is an empty array ([]); a number is needed"},
    };
    for (const auto &c : cases) {
        const auto dir = kvtest::scratch_dir("condenser_tubes");
        kvtest::write_file(dir / "model.json", condenser_with(c.fields));
        const std::string model = "'" + (dir / "model.json").string() + "'";
        for (const std::string &command : {"check " + model, "run " + model + " -o '" + (dir / "out.csv").string() + "' --quiet"}) {
            const auto r = kvtest::run_kelvarn(command);
            EXPECT_EQ(r.exit_code, 2) << c.what << ": " << command << "\n" << r.err;
            EXPECT_NE(r.err.find("block 'condenser' (Condenser) in mdlInitializeConditions"), std::string::npos) << c.what << "\n" << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << "\n" << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "out.csv")) << c.what << ": refused before anything is written";
    }
    // The example itself, tubes of 8 mm, still runs.
    const auto dir = kvtest::scratch_dir("condenser_tubes");
    kvtest::write_file(dir / "model.json", condenser_with({}));
    EXPECT_EQ(kvtest::run_kelvarn("check '" + (dir / "model.json").string() + "'").exit_code, 0);
}

TEST(BadInput, AModelRefusedBeforeItsFirstRowLeavesTheResultsFileAsItWas)
{
    // An unknown fluid stops the run in mdlStart: an earlier results file
    // keeps its rows, and no new file is left behind.
    const auto dir = kvtest::scratch_dir("refused_keeps_results");
    std::string bad = THROTTLE;
    bad.replace(bad.find("R134a"), 5, "R134z");
    kvtest::write_file(dir / "bad.json", R"({"solver": {"stop_time": 1}, "blocks": {)" + bad + "}}");
    const std::string earlier = "time,valve.0[0]\n0,12345\n";
    kvtest::write_file(dir / "earlier.csv", earlier);
    const std::string model = "'" + (dir / "bad.json").string() + "'";
    auto r = kvtest::run_kelvarn("run " + model + " -o '" + (dir / "earlier.csv").string() + "' --quiet");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(kvtest::read_file((dir / "earlier.csv").string()), earlier);
    r = kvtest::run_kelvarn("run " + model + " -o '" + (dir / "new.csv").string() + "' --quiet");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "new.csv"));
    // A good run replaces the earlier rows.
    kvtest::write_file(dir / "good.json", R"({"solver": {"stop_time": 1}, "blocks": {)" + std::string(THROTTLE) + "}}");
    r = kvtest::run_kelvarn("run '" + (dir / "good.json").string() + "' -o '" + (dir / "earlier.csv").string() + "' --quiet");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string now = kvtest::read_file((dir / "earlier.csv").string());
    EXPECT_EQ(now.rfind("time,valve.0[0]\n0,", 0), 0u) << now;
    EXPECT_EQ(now.find("12345"), std::string::npos) << now;
}

TEST(InterruptedRun, EveryResultsFileEndsOnAWholeRow)
{
    // 3000 recorded signals make rows of about 20 kB, far wider than the
    // stream's buffer; a run long enough to be stopped part-way.
    constexpr int WIDTH = 3000;
    std::ostringstream values;
    for (int i = 0; i < WIDTH; ++i) values << (i ? ", " : "") << 0.1234567890123 * (i + 1);
    const std::string model = R"({"solver": {"stop_time": 1e6, "step": 1},
        "blocks": {"c": {"type": "constant", "value": [)" + values.str() + R"(]}}, "record": ["c.0"]})";
    const auto dir = kvtest::scratch_dir("interrupted_wide_rows");
    kvtest::write_file(dir / "model.json", model);
    const auto results = dir / "out.csv";
    for (const int sig : {SIGINT, SIGTERM, SIGINT, SIGTERM, SIGHUP}) {
        std::filesystem::remove(results);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string model_path = (dir / "model.json").string(), out = results.string();
            ::execl(KELVARN_PROGRAM, KELVARN_PROGRAM, "run", model_path.c_str(), "-o", out.c_str(), "--quiet",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        // Stopped after some rows, at whatever point of a row it is in.
        const auto size = [&] {
            std::error_code ec;
            const auto n = std::filesystem::file_size(results, ec);
            return ec ? 0 : n;
        };
        for (int i = 0; i < 2000 && size() < 2'000'000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
        const std::string text = kvtest::read_file(results.string());
        ASSERT_FALSE(text.empty()) << "signal " << sig;
        EXPECT_EQ(text.back(), '\n') << "signal " << sig << ": the file ends inside a row";
        std::istringstream in(text);
        std::string line;
        std::size_t lines = 0;
        while (std::getline(in, line)) {
            ++lines;
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), WIDTH) << "signal " << sig << ", line " << lines;
        }
        EXPECT_GT(lines, 2u) << "signal " << sig << ": stopped after some rows";
    }
}

} // namespace
