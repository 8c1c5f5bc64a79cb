// kelvarn check on models whose FMU section is wrong: one clear message
// each, naming the entry and what is wrong, and exit status 2.
#include <gtest/gtest.h>

#include <algorithm>

#include "kelvarn_run.hpp"

namespace {

// Builds a small model around a given FMU section, runs the command line tool on it and checks the
// exit status, the text on stderr or stdout and the files left on disk. The blocks stay fixed, so
// the outcome of a run depends on the section spliced in and on the command line. The section must
// be a complete JSON value, since it lands unescaped between "fmu": and the closing brace. The
// first test covers check, the second covers packing, where the steps share one model.json and
// their order matters.
std::string model_with_fmu(const std::string &fmu)
{
    return R"({"solver": {"stop_time": 1, "step": 1},
  "blocks": {
    "opening": {"type": "step", "time": 0.5, "before": 0.4, "after": 0.6},
    "valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
              "inputs": [["opening.0[0]", 1016600, 292800, 249700]]},
    "lag": {"type": "memory", "initial": [1, 2], "inputs": [["valve.0[0]", "opening.0[0]"]]}
  },
  "fmu": )" + fmu + "}";
}

// The two fragments of message are searched for separately: the first names the entry, the second
// says what is wrong with it. The pointers refer to string literals, so a Case owns nothing.
struct Case {
    const char *what, *fmu, *message[2];
};

TEST(FmuSection, EachFaultGetsOneClearMessage)
{
    // Each section has a single fault against the fixed blocks. For example, lag has two initial
    // values and two inputs, so lag.0 has 2 elements and needs an index such as lag.0[1]. Elements
    // count from 0, so element 2 of initial is already past the end. For a repeated name the
    // second entry, outputs[1], is the one blamed.
    const Case cases[] = {
        {"missing block", R"({"outputs": [{"name": "m", "signal": "valves.0[0]"}]})",
         {"fmu.outputs[0].signal", "the signal 'valves.0[0]' names no block of the model"}},
        {"signal of the wrong width", R"({"outputs": [{"name": "lag", "signal": "lag.0"}]})",
         {"fmu.outputs[0].signal", "the signal 'lag.0' has 2 elements; an FMU variable is one element"}},
        {"parameter field that does not exist", R"({"parameters": [{"name": "C", "block": "valve", "parameter": 0, "field": "C_ev"}]})",
         {"fmu.parameters[0].field", "dialog parameter 0 of block 'valve' has no field 'C_ev' (its fields: 'C_eev')"}},
        {"parameter of a block that does not exist", R"({"parameters": [{"name": "C", "block": "valv", "parameter": 0}]})",
         {"fmu.parameters[0].block", "the model has no block 'valv'"}},
        {"input that is no source block", R"({"inputs": [{"name": "m", "signal": "valve.0[0]"}]})",
         {"fmu.inputs[0].signal", "block 'valve' (Throttle) is none of these"}},
        {"name used twice", R"({"outputs": [{"name": "m", "signal": "valve.0[0]"}, {"name": "m", "signal": "lag.0[1]"}]})",
         {"fmu.outputs[1].name", "the name 'm' is used twice"}},
        {"list element of a built-in beyond its length", R"({"parameters": [{"name": "x0", "block": "lag", "field": "initial", "element": 2}]})",
         {"fmu.parameters[0].element", "block 'lag', field 'initial' has 2 elements"}},
    };
    const auto dir = kvtest::scratch_dir("fmu_check");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::write_file(dir / "model.json", model_with_fmu(c.fmu));
        const auto r = kvtest::run_kelvarn("check '" + (dir / "model.json").string() + "'");
        EXPECT_EQ(r.exit_code, 2);
        // Exactly one newline means one line on stderr; a follow-on error or a usage text would
        // fail here even if the expected words were present.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const char *m : c.message) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    }

    // The same section, put right, passes and counts its variables.
    kvtest::write_file(dir / "model.json",
                       model_with_fmu(R"({"inputs": [{"name": "u", "signal": "opening.0[0]"}],
                                          "outputs": [{"name": "m", "signal": "valve.0[0]"}],
                                          "parameters": [{"name": "C", "block": "valve", "parameter": 0, "field": "C_eev"},
                                                         {"name": "x0", "block": "lag", "field": "initial", "element": 1}]})"));
    // One input, one output and two parameters make the 4 variables. Element 1 of initial is the
    // last valid one, next to the refused element 2 above.
    const auto ok = kvtest::run_kelvarn("check '" + (dir / "model.json").string() + "'");
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_NE(ok.out.find("fmu: 4 variables"), std::string::npos) << ok.out;
}

TEST(FmuSection, PackingRefusesWhatCheckRefusesAndSaysWhyItCannotWrite)
{
    const auto dir = kvtest::scratch_dir("fmu_pack_errors");
    // The quotes are part of the string, so it goes into the commands below as it stands, also as
    // the -o argument.
    const std::string model = "'" + (dir / "model.json").string() + "'";
    kvtest::write_file(dir / "model.json", model_with_fmu(R"({"outputs": [{"name": "lag", "signal": "lag.0"}]})"));
    auto r = kvtest::run_kelvarn("fmu " + model + " -o '" + (dir / "m.fmu").string() + "'");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("fmu.outputs[0].signal: the signal 'lag.0' has 2 elements"), std::string::npos) << r.err;
    // A refused model must leave no output file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(dir / "m.fmu"));

    // model.json still holds the lag.0 fault here, yet the expected message is about the absent
    // -o, so that has to be reported in spite of the faulty section.
    r = kvtest::run_kelvarn("fmu " + model);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("no FMU file given (-o FILE.fmu)"), std::string::npos) << r.err;

    // The section is valid from here on, which leaves the output path as the only thing that can
    // fail in the next run.
    kvtest::write_file(dir / "model.json", model_with_fmu(R"({"outputs": [{"name": "m", "signal": "valve.0[0]"}]})"));
    r = kvtest::run_kelvarn("fmu " + model + " -o '" + (dir / "no_such_folder" / "m.fmu").string() + "'");
    EXPECT_EQ(r.exit_code, 2); // as run refuses a results file it cannot write
    EXPECT_NE(r.err.find("cannot write the FMU file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no_such_folder/m.fmu"), std::string::npos) << r.err;

    // Packing checks the model with the property library it packs, also
    // from a folder without Kelvarn_files/: a fluid it does not know is refused.
    r = kvtest::run_kelvarn("fmu " + model + " -o '" + (dir / "ok.fmu").string() + "'", dir.string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "ok.fmu"));
    std::string unknown = model_with_fmu(R"({"outputs": [{"name": "m", "signal": "valve.0[0]"}]})");
    // The 7 characters are R134a with its two quotes. The text must occur in the model, because
    // replace throws std::out_of_range if find returns npos.
    unknown.replace(unknown.find("\"R134a\""), 7, "\"R134z\"");
    kvtest::write_file(dir / "unknown.json", unknown);
    // Both file names are relative and are meant to resolve in dir, which is passed as the second
    // argument.
    r = kvtest::run_kelvarn("fmu unknown.json -o unknown.fmu", dir.string());
    EXPECT_EQ(r.exit_code, 2);
    // The fluid is the second entry of the valve's parameters, hence dialog parameter 1 counted
    // from 0.
    EXPECT_NE(r.err.find("block 'valve' (Throttle) in mdlStart: dialog parameter 1: the property library does not know the fluid \"R134z\""),
              std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "unknown.fmu"));

    // The model file itself is not written over.
    const std::string before = kvtest::read_file((dir / "model.json").string());
    r = kvtest::run_kelvarn("fmu " + model + " -o " + model);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("which the FMU is packed from; give -o another file"), std::string::npos) << r.err;
    EXPECT_EQ(kvtest::read_file((dir / "model.json").string()), before);
}

} // namespace
