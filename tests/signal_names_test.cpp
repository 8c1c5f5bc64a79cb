// Signals by name: the blocks' declarations beside their plug-ins, names in
// model files wherever a block.port[element] is taken, named result
// columns, kelvarn describe, and the declarations' own checks.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kelvarn_run.hpp"
#include "signal_table.hpp"

namespace {

namespace fs = std::filesystem;
using kvtest::run_kelvarn;
using kvtest::write_file;

// A throttle fed by a step of its opening; `record` and `source` are how
// the model names the signals.
std::string throttle_model(const std::string &opening_source, const std::string &record)
{
    // The two arguments go in differently: `opening_source` lands between quotes already in the
    // text, so it is passed bare, while `record` lands inside an array and brings its own quotes,
    // so it can list several signals. throttle_model("opening.value", R"("valve")") gives
    // "inputs": [["opening.value", 1016600, ...]] and "record": ["valve"].
    return R"({"solver": {"stop_time": 2, "step": 0.5},
  "blocks": {
    "opening": {"type": "step", "time": 1, "before": 0.4, "after": 0.6},
    "valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
              "inputs": [[")" +
           opening_source + R"(", 1016600, 292800, 249700]]}
  },
  "record": [)" +
           record + "]}";
}

// Runs one model twice, once with index references and once with names, and compares the two
// result files as whole texts, so a name has to resolve to the very same element and also leave
// the default header as it was.
TEST(SignalNames, NamesAndIndicesGiveTheSameResults)
{
    const auto dir = kvtest::scratch_dir("names_same");
    // valve.0 stands for the whole port, which has one element here, so it adds a second
    // valve.0[0] column beside the one asked for directly.
    write_file(dir / "indices.json", throttle_model("opening.0[0]", R"("opening.0[0]", "valve.0[0]", "valve.0")"));
    // The names follow the order of the index file: valve.mass_flow is the element behind
    // valve.0[0], and valve.flow is the port behind valve.0.
    write_file(dir / "names.json",
               throttle_model("opening.value", R"("opening.value", "valve.mass_flow", "valve.flow")"));
    const auto a = run_kelvarn("run " + (dir / "indices.json").string() + " -o " + (dir / "a.csv").string() + " -q");
    const auto b = run_kelvarn("run " + (dir / "names.json").string() + " -o " + (dir / "b.csv").string() + " -q");
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    const std::string csv = kvtest::read_file((dir / "a.csv").string());
    // A signal recorded twice keeps both its columns; nothing merges them.
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "time,opening.0[0],valve.0[0],valve.0[0]");
    EXPECT_EQ(csv, kvtest::read_file((dir / "b.csv").string())); // the default header is the same too
    // The opening steps from 0.4 to 0.6 at t = 1, so the row of t = 2 must hold 0.6. The leading
    // newline ties the 2 to the start of a row.
    EXPECT_NE(csv.find("\n2,0.6,"), std::string::npos);
}

// Without -o the results come on standard output, so the header is the first line of r.out.
TEST(SignalNames, NamedHeaderCarriesUnits)
{
    const auto dir = kvtest::scratch_dir("names_header");
    // A bare block name records the block's outputs, one column for each of these two. The input
    // is given by index on purpose: the named header must not depend on how the model spells its
    // references.
    write_file(dir / "m.json", throttle_model("opening.0[0]", R"("opening", "valve")"));
    const auto r = run_kelvarn("run " + (dir / "m.json").string() + " --header names -q");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "time [s],opening.value,valve.mass_flow [kg/s]");
    const auto plain = run_kelvarn("run " + (dir / "m.json").string() + " -q");
    // the same rows under either header
    EXPECT_EQ(r.out.substr(r.out.find('\n')), plain.out.substr(plain.out.find('\n')));
    // A wrong option value is a usage error with exit code 2, and the message repeats the value
    // given beside those allowed.
    const auto bad = run_kelvarn("run " + (dir / "m.json").string() + " --header units -q");
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("--header takes 'indices' or 'names', not 'units'"), std::string::npos) << bad.err;
}

// Puts one bad reference into an otherwise valid model per case and expects `check` to refuse it
// with exit code 2 and a message that tells the user which names would have worked.
TEST(SignalNames, BadNamesAreNamedWithWhatTheBlockHas)
{
    const auto dir = kvtest::scratch_dir("names_bad");
    struct Case {
        // The second message may be null, for a case that has only one text to look for.
        const char *what, *source, *record, *message[2];
    };
    // In each case just one of source and record is wrong, so the message can only come from that
    // one. The second case takes a name the Throttle does declare, but for an input element:
    // references are looked up among outputs alone.
    const Case cases[] = {
        {"unknown output name",
         "opening.0[0]",
         R"("valve.flow_rate")",
         {"record: the signal 'valve.flow_rate': block 'valve' (Throttle) has no output named 'flow_rate'",
          "(its names: mass_flow, flow)"}},
        {"an input's name is no output",
         "opening.0[0]",
         R"("valve.opening")",
         {"has no output named 'opening'", nullptr}},
        {"unknown name in an input",
         "opening.level",
         R"("valve")",
         {"input port 0, element 0: the signal 'opening.level'",
          "block 'opening' (step) has no output named 'level' (its names: value)"}},
        {"name of a missing block",
         "opening.0[0]",
         R"("pump.mass_flow")",
         {"the signal 'pump.mass_flow' names no block", nullptr}},
    };
    for (const Case &c : cases) {
        write_file(dir / "m.json", throttle_model(c.source, c.record));
        const auto r = run_kelvarn("check " + (dir / "m.json").string());
        EXPECT_EQ(r.exit_code, 2) << c.what;
        for (const char *m : c.message)
            if (m) {
                // Reached for non-null texts only, since std::string::find must not be given a
                // null pointer.
                EXPECT_NE(r.err.find(m), std::string::npos) << c.what << ": " << r.err;
            }
    }
}

// A plug-in without a declarations file stays usable by index; only a reference by name is
// refused, and the message then shows the index form to write instead.
TEST(SignalNames, PlugInsWithoutDeclarationsKeepIndices)
{
    const auto dir = kvtest::scratch_dir("names_undeclared");
    // The text stops inside the open record list; each file below adds its own entry and the
    // closing brackets.
    const std::string model = R"({"solver": {"stop_time": 1, "step": 1},
      "blocks": {"c": {"type": "constant", "value": [1, 2]},
                 "p": {"sfunction": "PassThrough", "parameters": [2, 1], "inputs": [["c.0[0]", "c.0[1]"]]}},
      "record": [)";
    write_file(dir / "ok.json", model + R"("p.0[1]"]})");
    write_file(dir / "named.json", model + R"("p.out"]})");
    // The macro is a string literal joined to the one before it at compile time, so the option
    // needs its leading space here to stand apart from the file name.
    const std::string plugins = " --plugins " KELVARN_TEST_PLUGIN_DIR;
    auto r = run_kelvarn("run " + (dir / "ok.json").string() + plugins + " --header names -q");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With no declared name or unit the column falls back to its index form even under --header
    // names, while the time column still carries its unit.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "time [s],p.0[1]");
    r = run_kelvarn("check " + (dir / "named.json").string() + plugins);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("block 'p' (PassThrough) declares no signal names (refer to its outputs as p.port[element])"),
              std::string::npos)
        << r.err;
}

// A copy of the Throttle plug-in with declarations of our own beside it.
fs::path throttle_with(const std::string &name, const std::string &declarations)
{
    const auto dir = kvtest::scratch_dir(name);
    fs::create_directories(dir / "plugins");
    // copy_file throws when the target exists, and one test calls this function repeatedly with
    // the same name, so it relies on scratch_dir handing back an emptied folder each time.
    fs::copy_file(fs::path(KELVARN_BUILD_DIR) / "plugins" / "Throttle.so", dir / "plugins" / "Throttle.so");
    // The declarations are found by place and name: beside the plug-in, with the plug-in's own
    // name before .signals.json.
    write_file(dir / "plugins" / "Throttle.signals.json", declarations);
    // The model refers to signals by index only, so a failure comes from the declarations and not
    // from looking up a name.
    write_file(dir / "m.json", throttle_model("opening.0[0]", R"("valve.0[0]")"));
    return dir;
}

// Each case spoils one thing in the Throttle's declarations, and `check` must refuse the model
// with a message that names both the block and the mismatch.
TEST(SignalNames, DeclarationsThatDoNotFitThePlugInAreRefused)
{
    struct Case {
        const char *what, *declarations, *message;
    };
    // This fits the plug-in's single input port of four elements, so the cases that use it fail on
    // their outputs. Like `one_output` below, it is a key with its value and no comma; the cases
    // add the commas.
    const std::string four_inputs = R"("inputs": [{"name": "inlet", "elements": [
        {"name": "a", "unit": "1", "meaning": "a"}, {"name": "b", "unit": "Pa", "meaning": "b"},
        {"name": "c", "unit": "Pa", "meaning": "c"}, {"name": "d", "unit": "J/kg", "meaning": "d"}]}])";
    const std::string one_output =
        R"("outputs": [{"name": "flow", "elements": [{"name": "m", "unit": "kg/s", "meaning": "m"}]}])";
    // The malformed text is reported at 2:14 because its second line is a space, "inputs": in
    // columns 2 to 10, a space, the bracket in 12, a space, and the stray brace in 14. In the case
    // of the name used twice, port 0 may share the name m with its only element, as both are one
    // signal; the clash is with the element of port 1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {
            "an output element more than the plug-in gives",
            "{\"sfunction\": \"Throttle\", " + four_inputs + R"(, "outputs": [{"name": "flow", "elements": [
             {"name": "m", "unit": "kg/s", "meaning": "m"}, {"name": "n", "unit": "kg/s", "meaning": "n"}]}]})",
        },
        {"an input port less", R"({"sfunction": "Throttle", "inputs": [], )" + one_output + "}"},
        {"malformed JSON", "{\"sfunction\": \"Throttle\",\n \"inputs\": [ }"},
        {"another block's file", R"({"sfunction": "Compressor"})"},
        {"a name used twice",
         "{\"sfunction\": \"Throttle\", " + four_inputs +
             R"(, "outputs": [{"name": "m", "elements": [{"name": "m", "unit": "kg/s", "meaning": "m"}]},
                                                   {"name": "x", "elements": [{"name": "m", "unit": "1", "meaning": "m"}]}]})"},
        {"min above max", R"({"sfunction": "Throttle", "inputs": [{"name": "inlet", "elements": [
             {"name": "a", "unit": "1", "meaning": "a", "min": 2, "max": 1}]}]})"},
        {"a name that is no identifier", R"({"sfunction": "Throttle", "outputs": [{"name": "mass flow"}]})"},
    };
    // Message i belongs to case i, so both lists must keep the same order and length. The loop
    // runs to the number of cases, and a case added without its message would read past this
    // array.
    const char *const messages[] = {
        "declares 2 elements on output port 0; block 'valve' (Throttle) gives 1; the declarations do not fit the "
        "plug-in",
        "declares 0 input ports; block 'valve' (Throttle) has 1",
        "Throttle.signals.json:2:14: malformed JSON",
        "declares the signals of 'Compressor', not of 'Throttle'",
        "the name 'm' is given to output port 0 and to element 0 of output port 1",
        "\"min\" is above \"max\"",
        "'mass flow' is not an identifier",
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto dir = throttle_with("names_unfit", cases[i].second);
        // The second argument is the folder the program runs in, which is what makes the relative
        // paths m.json and plugins resolve.
        const auto r = run_kelvarn("check m.json --plugins plugins", dir.string());
        EXPECT_EQ(r.exit_code, 2) << cases[i].first;
        EXPECT_NE(r.err.find("block 'valve'"), std::string::npos) << cases[i].first << ": " << r.err;
        EXPECT_NE(r.err.find(messages[i]), std::string::npos) << cases[i].first << ": " << r.err;
    }
}

// Covers what `describe` accepts: a plug-in's block type, a built-in type, a type that does not
// exist, and a model file as text and as JSON.
TEST(SignalNames, DescribeShowsBlockTypesAndModels)
{
    auto r = run_kelvarn("describe Condenser");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The expected texts include the padding between columns, so a change of column width or of a
    // longer name in the table breaks them.
    for (const char *s : {"input port 1 'secondary' (3 elements):", "[2]   subcooling  K     subcooling at the outlet",
                          "output port 3 'mode' (1 element):"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    r = run_kelvarn("describe Throttle");
    EXPECT_NE(r.out.find("[0]  opening  1     valve opening"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(range 0 to 1)"), std::string::npos) << r.out;
    r = run_kelvarn("describe step");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("output port 0 'value': any width"), std::string::npos) << r.out;
    // A type that is neither built in nor found as a plug-in exits with 2 and names the library
    // file looked for.
    r = run_kelvarn("describe Pump");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("no plug-in 'Pump.so'"), std::string::npos) << r.err;

    // For a model each output is listed under both its spellings, the index form and the name,
    // either of which can be copied into a model file.
    r = run_kelvarn("describe " KELVARN_SOURCE_DIR "/examples/cycle.json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("condenser.0[2]   condenser.subcooling  K"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("condenser.1[1]   condenser.P           Pa"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("suction.0[0]  suction.value"), std::string::npos) << r.out;
    // each input with what feeds it: an output by name, or a number of the model
    EXPECT_NE(r.out.find("p_dis             Pa    <- condenser.P  discharge pressure"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("T_amb             K     <- 298.15"), std::string::npos) << r.out;
    r = run_kelvarn("describe " KELVARN_SOURCE_DIR "/examples/cycle.json --json");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    // The expectations inside the loop run only on a match. Without this flag a missing
    // evaporator.superheat would let the test pass unchecked.
    bool found = false;
    // value() with a default lets elements that carry no "name" key go by instead of throwing.
    for (const auto &b : j["blocks"])
        for (const auto &p : b["outputs"])
            for (const auto &e : p["elements"])
                if (e.value("name", "") == "evaporator.superheat") {
                    found = true;
                    EXPECT_EQ(e["column"], "evaporator.0[10]");
                    EXPECT_EQ(e["unit"], "K");
                }
    EXPECT_TRUE(found);
}

TEST(SignalNames, TheBlocksDeclarationsMatchTheirPlugIns)
{
    // Each block's file beside its plug-in is the one of its folder, and a
    // model using the block configures against it (check_declared_ports).
    for (const char *b : {"Throttle", "Compressor", "Evaporator", "Condenser"}) {
        // The block folders start with a small letter, so "Throttle" becomes "throttle": the first
        // letter lowered, then the rest from b + 1.
        const std::string lower = std::string(1, static_cast<char>(std::tolower(b[0]))) + (b + 1);
        const std::string src =
            kvtest::read_file(std::string(KELVARN_SOURCE_DIR) + "/blocks/" + lower + "/" + b + ".signals.json");
        const std::string built = kvtest::read_file(std::string(KELVARN_BUILD_DIR) + "/plugins/" + b + ".signals.json");
        // Two empty texts would compare equal below, so emptiness is ruled out first.
        EXPECT_FALSE(src.empty()) << b;
        EXPECT_EQ(src, built) << b;
        EXPECT_NO_THROW(kv::parse_signal_table(src, b, b)) << b;
    }
    // Parsing alone cannot tell whether the declared port sizes are those of the compiled
    // plug-ins; checking a model that uses them does.
    const auto r = run_kelvarn("check " KELVARN_SOURCE_DIR "/examples/cycle.json");
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(SignalNames, TableFindsElementsBeforePorts)
{
    // Three shapes of port: 0 has two elements, 1 has one element of the port's own name, and 2
    // has no elements listed.
    const kv::SignalTable t = kv::parse_signal_table(R"({"sfunction": "X", "outputs": [
        {"name": "main", "elements": [{"name": "a", "unit": "Pa", "meaning": "a"}, {"name": "b", "unit": "K", "meaning": "b"}]},
        {"name": "mode", "elements": [{"name": "mode", "unit": "1", "meaning": "m"}]},
        {"name": "free"}]})",
                                                     "x.json", "X");
    // b is the second element of port 0, so it is found at port 0 with first = 1 and is not a
    // whole port.
    const auto b = t.find_output("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->port, 0u);
    EXPECT_EQ(b->first, 1u);
    EXPECT_FALSE(b->whole_port);
    // No element is called main, so the search goes on to the ports. The result covers elements 0
    // and 1, and `end` is one past the last, hence 2.
    const auto main = t.find_output("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->whole_port);
    EXPECT_EQ(main->end, 2u);
    const auto mode = t.find_output("mode"); // the port of one element and its element are one signal
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->port, 1u);
    EXPECT_FALSE(mode->whole_port);
    // An unknown name gives an empty result and no exception; it is for the caller to make an
    // error of it.
    EXPECT_FALSE(t.find_output("c"));
    EXPECT_THROW(kv::parse_signal_table(R"({"sfunction": "X", "outputs": [{"name": "p", "elements": [
        {"name": "a", "unit": "1", "meaning": "a", "min": 0}]}]})",
                                        "x.json", "X"),
                 kv::ModelError); // no range on outputs
}

} // namespace
