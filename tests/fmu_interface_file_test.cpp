// The FMU's interface file: what the packer writes reads back as the same
// variables (every field, every double bit for bit), and a file that does
// not fit its FMU is refused with a message naming the entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "error.hpp"
#include "fmu/interface_file.hpp"
#include "kelvarn_run.hpp"

namespace {

using kv::FmuVariable;

// Tests the writer and the reader of the interface file against each other, then the reader alone
// on bad input. The first test builds an interface in memory, writes its text to a scratch file,
// reads it back and compares the variables one by one in order. The second feeds hand-written JSON
// to the reader and looks for fragments in the ModelError it throws. Both pass this GUID as the
// one the reader expects, so a text with another GUID is refused.
const std::string GUID = "{01234567-89ab-cdef-0123-456789abcdef}";
// Marks a side without a bound. JSON has no number for infinity, so such bounds test more than
// plain number formatting.
constexpr double INF = std::numeric_limits<double>::infinity();

// Sets only the fields given here; the rest keep the defaults of FmuVariable until the caller
// fills them in, and the round trip compares those defaults too where they apply to the kind.
FmuVariable variable(FmuVariable::Kind kind, const std::string &name, double start, double min, double max)
{
    FmuVariable v;
    v.kind = kind;
    v.name = name;
    v.start = start;
    v.min = min;
    v.max = max;
    return v;
}

// Comparing with == would not do: it takes 0.0 and -0.0 as equal, so a lost sign would go
// unnoticed.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FmuInterfaceFile, ReadsBackWhatWasWritten)
{
    kv::FmuInterface iface;
    // The sum is 0.30000000000000004, not 0.3, so a writer that printed 15 significant digits
    // would change its bits.
    FmuVariable opening = variable(FmuVariable::Kind::Input, "opening", 0.1 + 0.2, 0.0, 1.0);
    opening.unit = "1";
    opening.description = "valve opening, \"0\" closed \u00b7 1 open";
    opening.block = "opening";
    iface.variables.push_back(opening);
    FmuVariable speed = variable(FmuVariable::Kind::Input, "speed", 50.0, 0.0, INF);
    speed.block = "speed";
    speed.element = 2;
    iface.variables.push_back(speed);
    // Two edge values at once: negative zero as start and the smallest positive subnormal double
    // as max, which must not be flushed to zero.
    FmuVariable cold = variable(FmuVariable::Kind::Input, "t", -0.0, -INF, 4.9e-324);
    cold.block = "cold";
    iface.variables.push_back(cold);
    FmuVariable p = variable(FmuVariable::Kind::Output, "p_cond", 0.0, -INF, INF);
    p.unit = "Pa";
    p.block = "condenser";
    p.port = 1;
    p.element = 4;
    iface.variables.push_back(p);
    FmuVariable c = variable(FmuVariable::Kind::Parameter, "C_eev", 3.2e-7, -INF, INF);
    c.unit = "m2";
    c.block = "valve";
    c.block_index = 3;
    c.location = kv::json::json_pointer("/parameters/0/C_eev");
    iface.variables.push_back(c);
    // 1e308 lies close to the largest finite double, about 1.8e308.
    FmuVariable root = variable(FmuVariable::Kind::Parameter, "whole", 1e308, -INF, INF);
    root.block = "k";
    iface.variables.push_back(root); // a location of the block's root: the empty pointer

    const auto dir = kvtest::scratch_dir("fmu_interface_file");
    const auto path = (dir / "interface.json").string();
    kvtest::write_file(path, kv::interface_file_text(iface, GUID));
    const kv::FmuInterface back = kv::read_interface_file(path, GUID);

    // This has to be an ASSERT, since the loop indexes both vectors with the same i and would read
    // past the end of a shorter result.
    ASSERT_EQ(back.variables.size(), iface.variables.size());
    for (std::size_t i = 0; i < iface.variables.size(); ++i) {
        const FmuVariable &a = iface.variables[i], &b = back.variables[i];
        SCOPED_TRACE(a.name);
        EXPECT_EQ(b.kind, a.kind);
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.unit, a.unit);
        EXPECT_EQ(b.description, a.description);
        // The start of an output is left out of the comparison; inputs and parameters must keep
        // theirs.
        if (a.kind != FmuVariable::Kind::Output) {
            EXPECT_TRUE(same_bits(b.start, a.start)) << b.start << " " << a.start;
        }
        EXPECT_TRUE(same_bits(b.min, a.min)) << b.min;
        EXPECT_TRUE(same_bits(b.max, a.max)) << b.max;
        EXPECT_EQ(b.block, a.block);
        // What locates a variable in the model depends on its kind: block_index and location for a
        // parameter, port and element for an input or output. Only the fields that apply are
        // compared.
        if (a.kind == FmuVariable::Kind::Parameter) {
            EXPECT_EQ(b.block_index, a.block_index);
            EXPECT_EQ(b.location, a.location);
        } else {
            EXPECT_EQ(b.port, a.port);
            EXPECT_EQ(b.element, a.element);
        }
    }
}

TEST(FmuInterfaceFile, AFileThatDoesNotFitIsRefusedNamingTheEntry)
{
    // A valid entry, used where the fault lies elsewhere: in the text cut off before its closing
    // brackets, and ahead of a bad entry, which must then be reported as variables[1].
    const std::string ok_var = R"({"kind": "output", "name": "y", "block": "b", "port": 0, "element": 0})";
    // Each text is paired with the fragments its message must contain. Apart from the first, the
    // texts carry the expected GUID, so that they get past that comparison and fail on their own
    // fault.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {R"({"guid": "{ffffffff-89ab-cdef-0123-456789abcdef}", "variables": []})",
         {"interface.json: was made for the model of GUID {ffffffff", "not for this FMU's model (" + GUID + ")"}},
        {"{\"guid\": \"" + GUID + "\", \"variables\": [" + ok_var, {"interface.json:1:", "malformed JSON"}},
        {"{\"guid\": \"" + GUID + "\"}", {"interface.json: needs \"variables\""}},
        {"{\"guid\": \"" + GUID + "\", \"variables\": [" + ok_var + R"(, {"kind": "state", "name": "x"}]})",
         {"interface.json.variables[1].kind", "not 'state'"}},
        {"{\"guid\": \"" + GUID +
             R"(", "variables": [{"kind": "output", "name": "y", "block": "b", "port": -1, "element": 0}]})",
         {"interface.json.variables[0].port", "must be a whole number from 0"}},
        {"{\"guid\": \"" + GUID +
             R"(", "variables": [{"kind": "input", "name": "u", "block": "b", "port": 0, "element": 0, "start": "1"}]})",
         {"interface.json.variables[0].start", "must be a finite number"}},
        {"{\"guid\": \"" + GUID +
             R"(", "variables": [{"kind": "parameter", "name": "k", "block": "b", "block_index": 0, "location": "x"}]})",
         {"interface.json.variables[0].location", "is not a JSON pointer"}},
        {"{\"guid\": \"" + GUID +
             R"(", "variables": [{"kind": "output", "name": "y", "block": "b", "element": 0, "port": 0, "min": 1, "extra": 2}]})",
         {"interface.json.variables[0]", "unknown key 'extra'"}},
    };
    const auto dir = kvtest::scratch_dir("fmu_interface_file_bad");
    const auto path = (dir / "interface.json").string();
    for (const auto &[text, fragments] : cases) {
        SCOPED_TRACE(text);
        kvtest::write_file(path, text);
        try {
            kv::read_interface_file(path, GUID);
            // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the
            // remaining cases run, where FAIL would leave the test.
            ADD_FAILURE() << "accepted";
        } catch (const kv::ModelError &e) {
            for (const auto &f : fragments) EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
        }
    }
    // A file that does not exist must raise the same exception type as a bad one; its text is not
    // checked.
    EXPECT_THROW(kv::read_interface_file((dir / "none.json").string(), GUID), kv::ModelError);
}

} // namespace
