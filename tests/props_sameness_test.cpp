// The fast property library against plain CoolProp, call for call.
//
// Both libraries are loaded from the folder the fast one is built into: the
// real CoolProp under its versioned name and ours as libCoolProp.so, which
// links that same file. Each call goes to both; the results must agree to
// 1e-12 relative, fail (+inf) in the same places and leave the same message
// in CoolProp's error string. The fast library solves single-phase
// pressure-enthalpy and pressure-entropy states of pure fluids with a flash
// of its own, whose answers agree with CoolProp's to its tolerance, not bit
// for bit; with KELVARN_PROPS_FLASH=coolprop (the suffix .CoolPropFlash in
// CTest) it leaves them to CoolProp, and every answer must be plain's bit
// for bit.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "props_fixture.hpp"

namespace {

using namespace kelvarn::props_fixture;

constexpr double kRelativeTolerance = 1e-12;

// Whether the fast library answers single-phase flashes with its own.
bool own_flash() {
    const char* value = std::getenv("KELVARN_PROPS_FLASH");
    return value == nullptr || std::strcmp(value, "coolprop") != 0;
}

// Enthalpy, entropy and internal energy count from a reference state, so
// their value says nothing of their precision: differences are taken
// relative to at least 1000 of their units (J/kg, J/kg/K).
bool from_reference_state(const std::string& output) {
    static const std::vector<std::string> names = {"H", "S", "U", "Hmass", "Smass", "Umass", "Hmolar", "Smolar", "Umolar"};
    return std::find(names.begin(), names.end(), output) != names.end();
}

const PropertyLibrary& plain() {
    static const PropertyLibrary library(KELVARN_PLAIN_COOLPROP);
    return library;
}
const PropertyLibrary& fast() {
    static const PropertyLibrary library(KELVARN_FAST_PROPS);
    return library;
}

struct Answer {
    double value;
    std::string message;  // CoolProp's error string right after the call
};

Answer ask(const PropertyLibrary& library, const Call& c) {
    library.param_string("errstring");  // start from an empty message
    const double value = library.props(c.output.c_str(), c.name1.c_str(), c.value1, c.name2.c_str(), c.value2, c.fluid.c_str());
    return {value, library.param_string("errstring")};
}

// The call as CoolProp's messages end: ' : PropsSI("T","P",1e+10,...)'.
std::string describe_as_coolprop(const Call& c) {
    char text[kMessageCapacity];
    std::snprintf(text, sizeof text, " : PropsSI(\"%s\",\"%s\",%0.10g,\"%s\",%0.10g,\"%s\")", c.output.c_str(), c.name1.c_str(), c.value1,
                  c.name2.c_str(), c.value2, c.fluid.c_str());
    return text;
}

bool same_value(double a, double b, const std::string& output = "", double tolerance = kRelativeTolerance) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    if (from_reference_state(output)) return std::abs(a - b) <= tolerance * std::max({std::abs(a), std::abs(b), 1000.0});
    return relative_difference(a, b) <= tolerance;
}

// Empty when both libraries answer alike, else what differs.
std::string difference(const Call& c, Answer* plain_answer = nullptr, Answer* fast_answer = nullptr) {
    const Answer p = ask(plain(), c);
    const Answer f = ask(fast(), c);
    if (plain_answer != nullptr) *plain_answer = p;
    if (fast_answer != nullptr) *fast_answer = f;
    std::ostringstream text;
    text.precision(17);
    if (!same_value(p.value, f.value, c.output)) text << describe(c) << ": plain " << p.value << ", fast " << f.value << "\n";
    if (p.message != f.message) text << describe(c) << ": plain message \"" << p.message << "\", fast message \"" << f.message << "\"\n";
    return text.str();
}

TEST(PropsLibraries, FastIsOurOwnAndSharesCoolPropsVersion) {
    // Were our PropsSI not exported, a look-up through our handle would find
    // CoolProp's, and every comparison below would compare CoolProp with itself.
    EXPECT_EQ(fast().props_origin(), fast().path());
    EXPECT_EQ(plain().props_origin(), plain().path());
    const std::string version = plain().param_string("version");
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(fast().param_string("version"), version);
}

// Our CoolProp build writes a fluid's JSON text from the parsed library only
// when it is asked for; it must still be the fluid's whole text, the same
// every time, before and after the fluid's superancillaries are built.
TEST(PropsLibraries, FluidJsonTextIsWrittenWhenAskedFor) {
    using FluidParamString = long (*)(const char*, const char*, char*, int);
    const auto fluid_param_string = reinterpret_cast<FluidParamString>(plain().symbol("get_fluid_param_string"));
    ASSERT_NE(fluid_param_string, nullptr);
    auto json_of = [&](const char* fluid) {
        std::vector<char> buffer(1 << 22, '\0');
        const long ok = fluid_param_string(fluid, "JSON", buffer.data(), static_cast<int>(buffer.size()));
        return ok ? std::string(buffer.data()) : "(failed: " + plain().param_string("errstring") + ")";
    };
    const std::string before = json_of("Propane");  // no call has used Propane yet
    EXPECT_TRUE(std::isfinite(plain().props("T", "P", 5e5, "Q", 1, "Propane")));
    const std::string after = json_of("Propane");
    EXPECT_EQ(before, after);
    EXPECT_EQ(before.front(), '[') << before.substr(0, 200);
    for (const char* part : {"\"NAME\": \"n-Propane\"", "\"CAS\": \"74-98-6\"", "\"SUPERANCILLARY\"", "\"jexpansions_p\"", "\"TRANSPORT\""})
        EXPECT_NE(before.find(part), std::string::npos) << part;
}

// ---------------------------------------------------------------------------
// Random states for every output and input pair the blocks ask for.

// The combinations the blocks use: "P" with "T" only for secondary fluids.
bool used_by_blocks(const FluidRange& range, const std::string& output, const std::string& second) {
    static const std::map<std::string, std::vector<std::string>> refrigerant = {
      {"H", {"T", "S", "Q", "D", "C"}},
      {"Q", {"T", "H", "D", "C", "O", "V"}},
      {"S", {"H"}},
    };
    if (second == "T") return output == "C" && !range.refrigerant;
    if (!range.refrigerant) return false;
    const auto& outputs = refrigerant.at(second);
    return std::find(outputs.begin(), outputs.end(), output) != outputs.end();
}

TEST(PropsSameness, RandomStatesAgreeWithPlainPropsSI) {
    std::string differences;
    int compared = 0, failed_alike = 0, identical = 0;
    double largest = 0.0;
    std::map<std::tuple<std::string, std::string, std::string>, int> finite;  // per fluid, output, second input
    for_each_sampled_call(fast(), [&](const FluidRange& range, const Call& c) {
        Answer p, f;
        differences += difference(c, &p, &f);
        ++compared;
        int& finite_here = finite[{range.fluid, c.output, c.name2}];
        if (std::isfinite(p.value)) {
            ++finite_here;
            if (p.value == f.value) ++identical;
            if (std::isfinite(f.value)) largest = std::max(largest, relative_difference(p.value, f.value));
        } else {
            ++failed_alike;
        }
    });
    EXPECT_EQ(differences, "");
    // The sampler must reach real states where the blocks ask.
    for (const FluidRange& range : fluid_ranges()) {
        for (const std::string& second : second_inputs()) {
            for (const std::string& output : outputs()) {
                if (!used_by_blocks(range, output, second)) continue;
                EXPECT_GE((finite[{range.fluid, output, second}]), kStatesPerCombination / 2)
                  << range.fluid << ": \"" << output << "\" from \"P\", \"" << second << "\"";
            }
        }
    }
    EXPECT_GT(failed_alike, 0);  // the failure places were compared too
    // CoolProp's own flash answers alike, bit for bit; the fast library's
    // own flash answers most single-phase states not bit for bit.
    if (!own_flash()) EXPECT_EQ(identical, compared - failed_alike);
    else EXPECT_LT(identical, compared - failed_alike);
    std::printf("compared %d calls: %d failing in both, %d identical, largest relative difference %.3g\n", compared, failed_alike,
                identical, largest);
}

// ---------------------------------------------------------------------------
// Calls off the common path: names, backends, mixtures, malformed input.

const std::vector<Call>& edge_calls() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    static const std::vector<Call> calls = {
      // An output that is an input comes back as given, valid or not.
      {"P", "P", 1e5, "H", 4e5, "R134a"},
      {"H", "P", 1e5, "H", 4e5, "R134a"},
      {"Q", "Q", 0.3, "P", 1e5, "R134a"},
      {"P", "P", -5.0, "H", 4e5, "R134a"},
      {"T", "P", 1e5, "T", -3.0, "Water"},
      {"Hmass", "P", 1e5, "Hmass", 4e5, "R134a"},
      // Long names and other spellings CoolProp accepts.
      {"Dmass", "Pressure", 1e6, "Hmass", 3e5, "R134a"},
      {"Cpmass", "P", 1e6, "Q", 1, "R134a"},
      {"Cvmass", "P", 1e6, "Q", 0, "R134a"},
      {"viscosity", "P", 1e6, "Q", 0, "R134a"},
      {"T", "Hmass", 3e5, "P", 1e6, "R134a"},
      {"Smass", "T", 300, "P", 1e5, "Water"},
      {"Q", "H", 3e5, "P", 1e6, "R134a"},
      {"Dmolar", "P", 1e6, "H", 3e5, "R134a"},
      {"T", "D", 5.0, "P", 1e5, "R134a"},
      // Constants of the fluid, with empty inputs or any inputs.
      {"Tmin", "", 0, "", 0, "R134a"},
      {"Tmax", "", 0, "", 0, "R410A"},
      {"Tcrit", "", 0, "", 0, "Water"},
      {"pcrit", "", 0, "", 0, "Air"},
      {"M", "", 0, "", 0, "R134a"},
      {"Tmin", "", 0, "", 0, "INCOMP::MPG[0.3]"},
      {"Tmax", "", 0, "", 0, "INCOMP::MPG[0.3]"},
      {"Tmin", "P", 1e5, "T", 300, "R134a"},
      {"Tmin", "X", 0, "Y", 0, "R134a"},
      {"Tmin", "", 0, "", 0, "NotAFluid"},
      {"Tmin", "", 0, "", 0, ""},
      {"T", "", 0, "", 0, "R134a"},
      // Backends by prefix, and names CoolProp refuses.
      {"T", "P", 1e5, "H", 4e5, "HEOS::R134a"},
      {"D", "P", 1e5, "T", 300, "IF97::Water"},
      {"D", "P", 1e5, "T", 300, "SRK::Propane"},
      {"H", "P", 1e5, "T", 300, "PR::Propane"},
      {"T", "P", 1e5, "H", 4e5, "REFPROP::R134a"},
      {"T", "P", 1e5, "H", 4e5, "REFPROP-R134a"},
      {"T", "P", 1e5, "H", 4e5, "NOSUCH::R134a"},
      {"T", "P", 1e5, "H", 4e5, "R134A"},
      // Incompressibles: concentration syntaxes, and one key per string.
      {"C", "P", 1e5, "T", 300, "INCOMP::MPG-30%"},
      {"C", "P", 1e5, "T", 300, "INCOMP::MPG[0.4]"},
      {"C", "P", 1e5, "T", 300, "INCOMP::MPG[0.3]"},
      {"D", "P", 1e5, "T", 300, "INCOMP::Water"},
      {"T", "P", 1e5, "H", 5e4, "INCOMP::MPG[0.3]"},
      {"T", "P", 1e5, "Q", 0, "INCOMP::MPG[0.3]"},
      {"C", "P", 1e5, "T", 200, "INCOMP::MPG[0.3]"},
      {"C", "P", 1e5, "T", 300, "INCOMP::MPG[1.5]"},
      // Mixtures with bracketed fractions; malformed ones.
      {"T", "P", 10e5, "Q", 0, "R32[0.697615]&R125[0.302385]"},
      {"T", "P", 10e5, "Q", 0, "HEOS::R32[0.5]&R125[0.5]"},
      {"D", "P", 10e5, "T", 300, "R32[0.5]&R125[0.5]"},
      {"T", "P", 10e5, "Q", 0, "R32[0.5&R125[0.5]"},
      {"T", "P", 10e5, "Q", 0, "R32[0.5]&R125"},
      {"T", "P", 10e5, "Q", 0, "R32[1.5]&R125[0.5]"},
      {"T", "P", 10e5, "Q", 0, "R32[x]&R125[0.5]"},
      {"T", "P", 10e5, "Q", 0, "R32&R125"},
      // Imposed phases on an input name.
      {"D", "P|liquid", 10e5, "T", 300, "R134a"},
      {"D", "P", 3e5, "H", 3e5, "R134a"},  // the same fluid again, in the dome, no phase
      {"D", "P|gas", 10e5, "T", 300, "R134a"},
      {"D", "P", 10e5, "T|phase_gas", 350, "R134a"},
      {"D", "P", 10e5, "T|iphase_gas", 350, "R134a"},
      {"D", "P|liquid", 10e5, "T|gas", 300, "R134a"},
      {"D", "P|nonsense", 10e5, "T", 300, "R134a"},
      {"D", "P|liquid|gas", 10e5, "T", 300, "R134a"},
      {"D", "P|liquid", 1e5, "T", 300, "INCOMP::MPG[0.3]"},
      {"D", "P|liquid", 1e5, "T", 300, "IF97::Water"},
      {"D", "P", 3e5, "H", 3e5, "R134a"},
      // Malformed calls.
      {"X", "P", 1e5, "Q", 0, "R134a"},
      {"", "P", 1e5, "Q", 0, "R134a"},
      {"T", "P", 1e5, "P", 2e5, "R134a"},
      {"T", "Z", 1e5, "Q", 0, "R134a"},
      {"T", "", 1e5, "Q", 0, "R134a"},
      {"T&H", "P", 1e5, "Q", 0, "R134a"},
      {"P&H", "P", 1e5, "H", 4e5, "R134a"},
      {"T&X", "P", 1e5, "Q", 0, "R134a"},
      {"T&H", "P", -1e5, "Q", 0, "R134a"},
      {"T", "P", nan, "Q", 0, "R134a"},
      {"T", "P", 1e5, "H", nan, "R134a"},
      {"T", "P", 1e5, "Q", 2.0, "R134a"},
      {"V", "P", 3e5, "H", 3e5, "R134a"},
      // Qualities outside [0, 1] (an evaporator's searches try them), on
      // every kind of fluid, with either partner, and a NaN, which the
      // range check lets through to the flash.
      {"T", "P", 1.5e5, "Q", -0.25, "R290"},
      {"T", "P", 1.5e5, "Q", 1.5, "R410A"},
      {"T", "P", 1.5e5, "Q", inf, "R134a"},
      {"T", "P", 1.5e5, "Q", -inf, "R134a"},
      {"T", "P", 1.5e5, "Q", nan, "R290"},
      {"T", "P", 1.5e5, "Q", -0.0, "R290"},
      {"T", "Q", -1e-300, "P", 1.5e5, "R410A"},
      {"P", "T", 280, "Q", 1.0000000000000002, "R32"},
      {"H", "Q", -0.5, "T", 280, "Water"},
      {"T", "P", 1e5, "Q", -0.1, "IF97::Water"},
      {"T", "P", 1e5, "Q", 1.2, "INCOMP::MPG[0.3]"},
      {"T", "P", 10e5, "Q", -0.2, "R32[0.5]&R125[0.5]"},
      {"T", "P|gas", 1.5e5, "Q", -0.25, "R290"},
      {"T&H", "P", 1.5e5, "Q", -0.25, "R290"},
      {"T", "H", 3e5, "Q", -0.25, "R290"},
      {"T", "P", -1.5e5, "Q", -0.25, "R290"},
      // Derivatives are outputs too.
      {"d(Hmass)/d(T)|P", "P", 1e5, "T", 300, "R134a"},
      {"d(P)/d(T)|sigma", "P", 1e5, "Q", 0, "R134a"},
      {"d2(Hmass)/d(T)2|P", "P", 1e5, "T", 300, "R134a"},
    };
    return calls;
}

TEST(PropsSameness, EdgeCasesAgreeWithPlainPropsSI) {
    // Twice: once building the states, once on states kept from the first
    // pass (and from every failure in it).
    for (int pass = 0; pass < 2; ++pass) {
        std::string differences;
        for (const Call& c : edge_calls()) differences += difference(c);
        EXPECT_EQ(differences, "") << "pass " << pass;
    }
}

// After a failed call on a fluid, the kept state must answer the next call
// as a fresh one would.
TEST(PropsSameness, FailuresLeaveTheKeptStateSound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Call> failures = {
      {"T", "P", -1e5, "H", 4e5, ""},  {"T", "P", 1e5, "H", 1e8, ""}, {"T", "P", 1e5, "Q", 1.5, ""},
      {"T", "P", nan, "H", 4e5, ""},   {"T", "P", 1e5, "S", -1e6, ""}, {"D", "P", 1e10, "T", 300, ""},
      {"T", "P", 1e5, "T", 20, ""},    {"D", "P|gas", 1e5, "T", 250, ""}, {"T", "P", 1e5, "Q", -0.25, ""},
      {"H", "Q", 2, "T", 280, ""},
    };
    const std::vector<Call> checks = {
      {"T", "P", 2e5, "H", 2.6e5, ""}, {"D", "P", 8e5, "H", 4.3e5, ""}, {"C", "P", 8e5, "H", 2.3e5, ""},
      {"T", "P", 8e5, "Q", 1, ""},     {"V", "P", 3e5, "Q", 0, ""},     {"H", "P", 8e5, "S", 1750, ""},
      {"C", "P", 2e5, "T", 300, ""},
    };
    std::string differences;
    for (const std::string fluid : {"R134a", "R410A", "Water", "INCOMP::MPG[0.3]"}) {
        for (Call failure : failures) {
            failure.fluid = fluid;
            for (Call check : checks) {
                check.fluid = fluid;
                ask(fast(), failure);
                differences += difference(check);
            }
        }
    }
    EXPECT_EQ(differences, "");
}

// ---------------------------------------------------------------------------
// Repeated calls: with the call cache on, an exact repeat is answered from
// it. (CTest runs every test here also with KELVARN_PROPS_CACHE=off.)

// A call repeated after a failure on the same fluid, after calls on other
// fluids, and the same numbers under other fluid strings: each answer must
// be plain's, its message included, on the first pass and on the second,
// where every call is a repeat.
TEST(PropsCallCache, RepeatsAfterFailuresAndOtherFluidsAgreeWithPlainPropsSI) {
    const std::vector<Call> sequence = {
      {"T", "P", 2e5, "H", 2.6e5, "R134a"},
      {"T", "P", 2e5, "H", 1e8, "R134a"},  // fails in the flash, on a used state
      {"T", "P", 2e5, "H", 2.6e5, "R134a"},
      {"T", "P", 2e5, "H", 2.6e5, "Water"},  // the same numbers, other fluids and spellings
      {"T", "P", 2e5, "H", 2.6e5, "HEOS::R134a"},
      {"T", "P", 2e5, "H", 2.6e5, "R410A"},
      {"T", "P", 2e5, "H", 2.6e5, "R134a"},
      {"T", "P", 2e5, "H", 1e8, "Water"},
      {"T", "P", 2e5, "H", 1e8, "HEOS::R134a"},  // the same failure, its own message
      {"T", "P", -2e5, "H", 2.6e5, "R134a"},     // refused before the state is touched
      {"T", "P", 2e5, "H", 2.6e5, "NotAFluid"},  // no state at all
      {"H", "P", 2e5, "H", 2.6e5, "R134a"},      // an input as output
      {"H", "P", 2e5, "T", 2.6e5, "R134a"},      // the same numbers under other input names
      {"D", "P", 2e5, "H", 2.6e5, "R134a"},      // and another output
      {"T&H", "P", 2e5, "Q", 0, "R134a"},        // several outputs: its message reads the error string
      {"V", "P", 10e5, "T", 300, "R32[0.5]&R125[0.5]"},
      {"T", "P", 2e5, "H", 2.6e5, "R134a"},
    };
    for (int pass = 0; pass < 2; ++pass) {
        std::string differences;
        for (const Call& c : sequence) differences += difference(c);
        EXPECT_EQ(differences, "") << "pass " << pass;
    }
    // The same numbers under a tabular name get the table's answer, not the
    // one kept for the equation of state.
    const Call exact{"T", "P", 2e5, "H", 4.2e5, "R134a"};
    Call tabular = exact;
    tabular.fluid = "BICUBIC&HEOS::R134a";
    for (int pass = 0; pass < 2; ++pass) {
        const double T_exact = ask(fast(), exact).value;
        const double T_table = ask(fast(), tabular).value;
        if (own_flash())
            EXPECT_TRUE(same_value(T_exact, ask(plain(), exact).value)) << T_exact;
        else
            EXPECT_EQ(T_exact, ask(plain(), exact).value);
        EXPECT_NE(T_table, T_exact);
        EXPECT_NEAR(T_table, T_exact, 1e-4 * T_exact);
    }
}

// The error string after repeated calls, read or not in between, as plain
// PropsSI leaves it: a repeated failure sets its message again, a repeated
// success leaves the string as it was. (Both libraries share CoolProp's one
// error string, so each runs the whole sequence on its own.)
TEST(PropsCallCache, ErrorStringAfterRepeatedCallsIsPlainPropsSIs) {
    const Call good{"T", "P", 3e5, "H", 4.1e5, "R134a"};
    const Call bad{"T", "P", 3e5, "H", 1e8, "R134a"};
    const Call several{"T&H", "P", 3e5, "Q", 0, "R134a"};  // its message takes in the one left before it
    const std::vector<std::pair<const Call*, bool>> steps = {  // a call, and whether the message is read after it
      {&good, true},  {&bad, true},     {&bad, true},     {&good, true}, {&bad, false},
      {&good, true},  {&bad, false},    {&bad, true},     {&good, false}, {&good, true},
      {&bad, false},  {&several, true}, {&several, true},
    };
    auto run = [&](const PropertyLibrary& library) {
        std::vector<Answer> seen;
        library.param_string("errstring");
        for (const auto& [c, read] : steps) {
            const double value =
              library.props(c->output.c_str(), c->name1.c_str(), c->value1, c->name2.c_str(), c->value2, c->fluid.c_str());
            seen.push_back({value, read ? library.param_string("errstring") : std::string("(not read)")});
        }
        return seen;
    };
    const std::vector<Answer> p = run(plain());
    const std::vector<Answer> f = run(fast());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_TRUE(same_value(p[i].value, f[i].value)) << "step " << i << ": " << describe(*steps[i].first);
        EXPECT_EQ(f[i].message, p[i].message) << "step " << i << ": " << describe(*steps[i].first);
    }
    EXPECT_NE(p[1].message, "");  // the sequence does fail
}

// Mixtures of the Helmholtz backend set CoolProp's warning string in their
// transport properties, on every call: a repeat must set it again.
TEST(PropsCallCache, RepeatedMixtureCallsSetTheWarningAgain) {
    const Call c{"V", "P", 10e5, "T", 300, "R32[0.5]&R125[0.5]"};
    for (int pass = 0; pass < 3; ++pass) {
        const Answer p = ask(plain(), c);
        const std::string plain_warning = plain().param_string("warnstring");
        const Answer f = ask(fast(), c);
        EXPECT_EQ(fast().param_string("warnstring"), plain_warning) << "pass " << pass;
        EXPECT_FALSE(plain_warning.empty());
        EXPECT_TRUE(same_value(p.value, f.value)) << "pass " << pass;
    }
}

// ---------------------------------------------------------------------------
// Outputs asked one after another at the same inputs: the fast library reads
// them from the state its first call updated, without updating again. Each
// must be the number (and message) of a call on a freshly updated state:
// plain PropsSI's, or for the tables (which plain refuses) the fast library's
// own right after an update at other inputs.

// Calls at one state, one per output, in the order given.
std::vector<Call> outputs_at(const std::string& name1, double value1, const std::string& name2, double value2,
                             const std::vector<std::string>& codes) {
    std::vector<Call> calls;
    for (const std::string& code : codes) calls.push_back({code, name1, value1, name2, value2, ""});
    return calls;
}

template <class... Parts>
std::vector<Call> sequence_of(const Parts&... parts) {
    std::vector<Call> calls;
    (calls.insert(calls.end(), parts.begin(), parts.end()), ...);
    return calls;
}

// Sequences on one fluid; every call of a sequence follows the one before
// with nothing in between. Failing updates, refused calls, imposed phases,
// swapped and other input names, derivatives, constants and several outputs
// at once come between outputs at the same inputs.
const std::vector<std::vector<Call>>& refrigerant_sequences() {
    const std::vector<std::string> transport = {"V", "L", "Prandtl"};
    static const std::vector<std::vector<Call>> sequences = {
      outputs_at("P", 6e5, "Q", 0, {"H", "D", "V", "L", "C", "O", "T", "S", "Q", "A", "Prandtl", "Phase", "H", "U"}),
      sequence_of(outputs_at("P", 12e5, "Q", 1, {"H", "D", "V"}), outputs_at("Q", 1, "P", 12e5, {"L", "C", "D"})),
      outputs_at("P", 3e5, "Q", 0.4, {"H", "D", "T", "S", "V", "L", "A", "C", "O"}),
      outputs_at("P", 3e5, "H", 4.2e5, {"D", "O", "T", "C", "V", "L", "S", "A", "Prandtl", "Q", "Dmolar", "Cpmolar"}),
      outputs_at("P", 12e5, "H", 2.5e5, {"D", "T", "C", "V", "L"}),
      outputs_at("P", 3e5, "H", 3e5, {"T", "D", "Q", "C", "V", "L", "S"}),
      outputs_at("P", 8e5, "T", 320, {"D", "H", "C", "V", "L", "A"}),
      outputs_at("P", 8e5, "S", 1750, {"H", "T", "D", "V"}),
      outputs_at("T", 280, "Q", 1, {"P", "H", "D", "V", "L"}),
      // Mass and molar inputs of the same numbers are other input pairs.
      sequence_of(outputs_at("P", 3e5, "H", 42000, {"T", "D"}), outputs_at("P", 3e5, "Hmolar", 42000, {"T", "D"}),
                  outputs_at("P", 3e5, "H", 42000, {"V"})),
      // A failing update in between, then a call refused before the state is touched.
      sequence_of(outputs_at("P", 3e5, "H", 4.3e5, {"D", "V"}), outputs_at("P", 3e5, "H", 1e8, {"T"}),
                  outputs_at("P", 3e5, "H", 4.3e5, {"O", "L", "D"}), outputs_at("P", -3e5, "H", 4.3e5, {"T"}),
                  outputs_at("P", 3e5, "H", 4.3e5, {"C", "T"}), outputs_at("P", 3e5, "Q", 1.5, {"H"}),
                  outputs_at("P", 3e5, "H", 4.3e5, {"V", "S"})),
      // An output that fails on the state, then others at the same inputs.
      sequence_of(outputs_at("P", 3e5, "H", 4.4e5, {"D", "X", "V", "Q"})),
      // A phase imposed at the same inputs, and lifted.
      sequence_of(outputs_at("P|gas", 8e5, "T", 330, {"D"}), outputs_at("P", 8e5, "T", 330, {"D", "H"}),
                  outputs_at("P|gas", 8e5, "T", 330, {"H", "V"}), outputs_at("P", 8e5, "T", 330, {"V", "L"})),
      // Derivatives, constants of the fluid, inputs as outputs and several
      // outputs at once, between outputs at the same inputs.
      sequence_of(outputs_at("P", 4e5, "H", 4.25e5, {"D", "d(Hmass)/d(T)|P", "C", "d(P)/d(T)|sigma", "V", "d2(Hmass)/d(T)2|P", "L"}),
                  outputs_at("", 0, "", 0, {"Tcrit", "M"}), outputs_at("P", 4e5, "H", 4.25e5, {"O", "P", "H", "S", "T&H", "T", "Tmin", "A"})),
    };
    return sequences;
}

const std::vector<std::vector<Call>>& secondary_sequences() {
    static const std::vector<std::vector<Call>> sequences = {
      outputs_at("P", 2e5, "T", 290, {"C", "D", "V", "L", "H", "S", "Prandtl", "T", "U", "O"}),
      sequence_of(outputs_at("P", 2e5, "T", 300, {"D", "V"}), outputs_at("P", 2e5, "T", 200, {"C"}),
                  outputs_at("P", 2e5, "T", 300, {"L", "C", "D"})),
      outputs_at("P", 2e5, "H", 5e4, {"T", "D", "C", "V"}),
    };
    return sequences;
}

// The value and message of a call on a freshly updated state: plain
// PropsSI's; for a tabular fluid, the fast library's after a call at other
// inputs (which the call cache must not answer: see the caller).
// What a call gets from a state just updated elsewhere: plain's answer,
// except where the fast library answers with its own flash or its tables.
Answer fresh_answer(const Call& c, bool tabular) {
    if (!tabular && !own_flash()) return ask(plain(), c);
    const Call elsewhere{"T", "P", 2.5e5, "H", 4.0e5, c.fluid};
    ask(fast(), elsewhere);
    return ask(fast(), c);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Empty when the fast library, asked first, answers c bit for bit as plain
// PropsSI does, message included; else what differs. Plain's answer in
// *plain_answer where given.
std::string bit_difference(const Call& c, Answer* plain_answer = nullptr) {
    const Answer f = ask(fast(), c);
    const Answer pl = ask(plain(), c);
    if (plain_answer != nullptr) *plain_answer = pl;
    if (same_bits(f.value, pl.value) && f.message == pl.message) return "";
    std::ostringstream text;
    text.precision(17);
    text << describe(c) << ": plain " << pl.value << " \"" << pl.message << "\", fast " << f.value << " \"" << f.message
         << "\"\n";
    return text.str();
}

TEST(PropsStateReuse, OutputsReadInTurnAtTheSameInputsAreThoseOfFreshUpdates) {
    struct Group {
        std::vector<std::string> fluids;
        const std::vector<std::vector<Call>>* sequences;
        bool tabular;
    };
    const std::vector<Group> groups = {
      {{"R134a", "R410A", "Water", "HEOS::R134a"}, &refrigerant_sequences(), false},
      {{"INCOMP::MPG[0.3]"}, &secondary_sequences(), false},
      {{"BICUBIC&HEOS::R134a", "TTSE&HEOS::R134a"}, &refrigerant_sequences(), true},
    };
    std::string differences;
    int compared = 0, finite = 0, failed = 0;
    for (const Group& group : groups) {
        for (const std::string& fluid : group.fluids) {
            for (std::vector<Call> sequence : *group.sequences) {
                for (Call& c : sequence) c.fluid = fluid;
                // The fresh answers first: with the call cache on, the
                // sequence's calls are then answered from it, and the
                // tables' fresh answers are not the sequence's own.
                std::vector<Answer> expected;
                for (const Call& c : sequence) expected.push_back(fresh_answer(c, group.tabular));
                for (std::size_t i = 0; i < sequence.size(); ++i) {
                    const Answer got = ask(fast(), sequence[i]);
                    ++compared;
                    ++(std::isfinite(expected[i].value) ? finite : failed);
                    std::ostringstream text;
                    text.precision(17);
                    if (!same_bits(got.value, expected[i].value))
                        text << describe(sequence[i]) << " (call " << i << "): fresh " << expected[i].value << ", fast " << got.value << "\n";
                    if (!group.tabular) {
                        const Answer p = ask(plain(), sequence[i]);
                        if (!same_value(got.value, p.value, sequence[i].output))
                            text << describe(sequence[i]) << " (call " << i << "): plain " << p.value << ", fast " << got.value << "\n";
                    }
                    if (got.message != expected[i].message)
                        text << describe(sequence[i]) << " (call " << i << "): fresh message \"" << expected[i].message << "\", fast \""
                             << got.message << "\"\n";
                    differences += text.str();
                }
            }
        }
    }
    EXPECT_EQ(differences, "");
    EXPECT_GT(finite, 5 * failed);  // mostly answers, and failures among them
    EXPECT_GT(failed, 0);
    std::printf("compared %d calls in sequences: %d answered, %d failed, bit for bit\n", compared, finite, failed);
}

// ---------------------------------------------------------------------------
// The fast library's own single-phase flash (pure fluids, pressure with
// enthalpy or entropy).

double plain_props(const char* output, const char* name1, double value1, const char* name2, double value2, const char* fluid) {
    return ask(plain(), Call{output, name1, value1, name2, value2, fluid}).value;
}

// The states the blocks ask, on both sides of the dome, for each refrigerant
// of the envelope, from -20 to 60 degC saturation. The temperature and
// density the own flash finds give back the inputs to round-off (CoolProp
// at them), and
// every output agrees with CoolProp's to 1e-9: near the dome CoolProp's
// search stops short of its 44 bits (R290 a thousandth of the latent heat
// above the dome: its enthalpy misses by 2.5e-6 J/kg, the own flash's by
// 1e-10). Most answers are not CoolProp's bit for bit: the own flash gave
// them.
TEST(PropsSinglePhaseFlash, BlockStatesOfEveryRefrigerantAreSolvedToRoundOff) {
    constexpr double kAgreement = 1e-9;
    std::string differences;
    int compared = 0, identical = 0;
    auto report = [&](const Call& c, const std::string& what, double plain_value, double fast_value) {
        std::ostringstream text;
        text.precision(17);
        text << describe(c) << ": " << what << ": plain " << plain_value << ", fast " << fast_value << "\n";
        differences += text.str();
    };
    for (const char* fluid : {"R134a", "R410A", "R32", "R290"}) {
        for (double T_sat : {253.15, 273.15, 293.15, 313.15, 333.15}) {
            const double p = plain_props("P", "T", T_sat, "Q", 0, fluid);
            const double h_l = plain_props("H", "P", p, "Q", 0, fluid);
            const double h_v = plain_props("H", "P", p, "Q", 1, fluid);
            const double s_v = plain_props("S", "P", p, "Q", 1, fluid);
            const double latent = h_v - h_l;
            std::vector<std::pair<std::string, double>> states;  // second input and its value
            for (double share : {0.001, 0.05, 0.3}) {
                states.push_back({"H", h_v + share * latent});  // superheated
                states.push_back({"H", h_l - share * latent});  // subcooled
                states.push_back({"S", s_v + 300 * share});     // an isentropic discharge
            }
            for (const auto& [name, value] : states) {
                const Call at{"T", "P", p, name, value, fluid};
                const double T = ask(fast(), at).value;
                const double D = ask(fast(), {"D", "P", p, name, value, fluid}).value;
                const double p_back = plain_props("P", "T", T, "D", D, fluid);
                const double y_back = plain_props(name.c_str(), "T", T, "D", D, fluid);
                // (A liquid's pressure moves by about 1e-12 of itself per unit
                // in the last place of its density.)
                if (own_flash() && !(std::abs(p_back - p) <= 1e-10 * p)) report(at, "pressure at the state found", p, p_back);
                if (own_flash() && !(std::abs(y_back - value) <= 1e-12 * std::max(std::abs(value), 1000.0)))
                    report(at, name + " at the state found", value, y_back);
                for (const char* output : {"T", "D", "C", "V", "L", "S", "H"}) {
                    if (name == output) continue;
                    const Call c{output, "P", p, name, value, fluid};
                    const Answer f = ask(fast(), c);
                    const Answer pl = ask(plain(), c);
                    ++compared;
                    if (f.value == pl.value) ++identical;
                    if (!std::isfinite(pl.value) || !same_value(f.value, pl.value, output, kAgreement) || f.message != pl.message)
                        report(c, "output", pl.value, f.value);
                }
            }
        }
    }
    EXPECT_EQ(differences, "");
    if (own_flash()) EXPECT_LT(identical, compared / 2);
    else EXPECT_EQ(identical, compared);
    std::printf("compared %d calls, %d bit for bit\n", compared, identical);
}

// Where the own flash declines, CoolProp's flash answers: bit for bit
// plain's. Its answer is also a function of the call alone (the same bits
// whatever came before), and the quality and phase read at its inputs are
// CoolProp's.
TEST(PropsSinglePhaseFlash, DeclinesWhereCoolPropMustAnswerAndForgetsNothing) {
    const double p = 3e5;
    const double h_l = plain_props("H", "P", p, "Q", 0, "R134a");
    const double h_v = plain_props("H", "P", p, "Q", 1, "R134a");
    const double p_crit = plain_props("pcrit", "", 0, "", 0, "R134a");
    const double p_triple = plain_props("ptriple", "", 0, "", 0, "R134a");
    const std::vector<Call> declined = {
      {"D", "P", p, "H", h_v + 1e-3, "R134a"},        // within a millionth of the latent heat of saturation
      {"D", "P", p, "H", h_l - 1e-3, "R134a"},
      {"T", "P", p, "H", 0.5 * (h_l + h_v), "R134a"},  // two-phase
      {"D", "P", 0.97 * p_crit, "H", 4.6e5, "R134a"},   // near the critical pressure
      {"D", "P", 1.2 * p_crit, "H", 4.6e5, "R134a"},    // above it
      {"T", "P", 0.5 * p_triple, "H", 3.5e5, "R134a"},  // below the triple point
      {"Q", "P", p, "H", 4.2e5, "R134a"},               // outputs it does not answer
      {"Phase", "P", p, "H", 4.2e5, "R134a"},
      {"d(Hmass)/d(T)|P", "P", p, "H", 4.2e5, "R134a"},
      {"T", "P", p, "H", 1e8, "R134a"},  // no such state: CoolProp's message
    };
    std::string differences;
    for (const Call& c : declined) {
        ask(fast(), {"D", "P", p, "H", 4.2e5, "R134a"});  // the state last updated by the own flash, at the same inputs for some
        differences += bit_difference(c);
    }
    EXPECT_EQ(differences, "");

    // The same call after other calls: a neighbour, a far state, a failure,
    // another fluid. (With the call cache on, the repeats are the cache's;
    // the .NoCallCache run solves each again.)
    // R410A, pseudo-pure, has its bubble and dew points solved one side at
    // a time: a liquid at a pressure whose vapour was asked, and a vapour
    // 1 J/kg above its dew point (both sides needed to tell its phase).
    const double h_dew = plain_props("H", "P", 1.0e6, "Q", 1, "R410A");
    const std::vector<Call> asked = {
      {"D", "P", 1.0116e6, "H", 4.3e5, "R134a"},  // a condenser's vapour zone
      {"T", "P", 1.0116e6, "H", 2.4e5, "R134a"},  // its subcooled liquid
      {"C", "P", 2.9e5, "H", 4.05e5, "R134a"},    // an evaporator's outlet
      {"H", "P", 1.0e6, "S", 1.75e3, "R134a"},    // an isentropic discharge
      {"D", "P", 3.4e6, "H", 4.6e5, "R410A"},
      {"C", "P", 3.4e6, "H", 2.6e5, "R410A"},
      {"T", "P", 1.0e6, "H", h_dew + 1, "R410A"},
    };
    const std::vector<Call> between = {
      {"D", "P", 1.0116e6 + 1, "H", 4.3e5, "R134a"}, {"D", "P", 2e5, "H", 5.5e5, "R134a"},
      {"T", "P", 2e5, "H", 1e8, "R134a"},            {"D", "P", 1e6, "H", 2.2e5, "R410A"},
      {"D", "P", 6e5, "H", 2.1e5, "R134a"},          {"T", "P", 3.3e6, "H", 4.8e5, "R410A"},
      {"C", "P", 3.4e6, "H", 2.5e5, "R410A"},
    };
    for (const Call& c : asked) {
        const Answer first = ask(fast(), c);
        EXPECT_TRUE(std::isfinite(first.value)) << describe(c) << ": " << first.message;
        for (const Call& other : between) {
            ask(fast(), other);
            const Answer again = ask(fast(), c);
            EXPECT_TRUE(same_bits(first.value, again.value)) << describe(c) << " after " << describe(other);
        }
        // And after states at several other pressures, liquid and vapour,
        // so that nothing kept for this call's pressure is left.
        for (const Call& other : between) ask(fast(), other);
        for (const Call& other : asked) ask(fast(), other);
        EXPECT_TRUE(same_bits(first.value, ask(fast(), c).value)) << describe(c) << " after calls at other pressures";
    }
}

// A pseudo-pure fluid's saturated liquid and vapour come from that side's
// saturated state alone (the vapour first at one pressure, the liquid first
// at the next): bit for bit what CoolProp's flash, which solves both,
// gives. At 0.97 of the critical pressure CoolProp's flash answers.
TEST(PropsSinglePhaseFlash, PseudoPureSaturatedStatesAreCoolPropsBitForBit) {
    std::string differences;
    int compared = 0;
    for (const char* fluid : {"R410A", "R404A", "R507A"}) {
        const double p_crit = plain_props("pcrit", "", 0, "", 0, fluid);
        bool vapour_first = true;
        for (double share : {0.02, 0.1, 0.3, 0.6, 0.9, 0.97}) {
            const double p = share * p_crit;
            for (double q : vapour_first ? std::vector<double>{1, 0} : std::vector<double>{0, 1}) {
                for (const char* output : {"T", "D", "Dmolar", "H", "Hmolar", "S", "Smolar", "V"}) {
                    const Call c{output, "P", p, "Q", q, fluid};
                    Answer pl;
                    differences += bit_difference(c, &pl);
                    if (!std::isfinite(pl.value)) differences += describe(c) + ": plain gives no number\n";
                    ++compared;
                }
            }
            vapour_first = !vapour_first;
        }
    }
    EXPECT_EQ(differences, "");
    EXPECT_EQ(compared, 3 * 6 * 2 * 8);
}

// A pseudo-pure fluid's quality from pressure and enthalpy: across the dome,
// at the saturated enthalpies and a hair either side of them (where the
// quality test's 1e-9 and CoolProp's ancillary bands decide), and beyond
// them in one phase, bit for bit what CoolProp's flash gives, messages
// included. At 0.97 of the critical pressure CoolProp's flash answers.
TEST(PropsSinglePhaseFlash, PseudoPureQualityIsCoolPropsBitForBit) {
    std::string differences;
    int compared = 0;
    for (const char* fluid : {"R410A", "R404A", "R507A"}) {
        const double p_crit = plain_props("pcrit", "", 0, "", 0, fluid);
        for (double share : {0.02, 0.1, 0.3, 0.6, 0.9, 0.97}) {
            const double p = share * p_crit;
            const double h_l = plain_props("H", "P", p, "Q", 0, fluid), h_v = plain_props("H", "P", p, "Q", 1, fluid);
            std::vector<double> hs;
            for (double q : {-0.3, -0.01, 0.0, 0.001, 0.25, 0.5, 0.999, 1.0, 1.01, 1.3}) hs.push_back(h_l + q * (h_v - h_l));
            for (double d : {-1.0, -1e-6, 1e-6, 1.0}) {
                hs.push_back(h_l + d);
                hs.push_back(h_v + d);
            }
            for (double h : hs) {
                differences += bit_difference({"Q", "P", p, "H", h, fluid});
                ++compared;
            }
        }
    }
    EXPECT_EQ(differences, "");
    EXPECT_EQ(compared, 3 * 6 * 18);
}

// ---------------------------------------------------------------------------
// The error string and the other parameter strings.

TEST(PropsMessages, ErrorStringIsReadOnceThenEmpty) {
    const Call bad{"T", "P", 1e5, "H", 4e5, "NotAFluid"};
    const Answer p = ask(plain(), bad);
    const Answer f = ask(fast(), bad);
    EXPECT_TRUE(std::isinf(f.value) && f.value > 0);
    EXPECT_NE(f.message.find("NotAFluid"), std::string::npos) << f.message;
    EXPECT_EQ(f.message, p.message);
    EXPECT_EQ(fast().param_string("errstring"), "");
}

TEST(PropsMessages, SmallBufferIsRefusedAsCoolPropRefusesIt) {
    for (const PropertyLibrary* library : {&plain(), &fast()}) {
        library->props("T", "P", 1e5, "H", 4e5, "NotAFluid");
        char small[8] = "intact";
        EXPECT_EQ(library->param_string_into("errstring", small, sizeof small), 0) << library->path();
        EXPECT_STREQ(small, "intact");
        const std::string message = library->param_string("errstring");
        EXPECT_EQ(message.rfind("Buffer is too small; must be at least ", 0), 0u) << library->path() << ": " << message;
    }
    // An unknown parameter name: refused, with the same message.
    long plain_status = 1, fast_status = 1;
    plain().param_string("no_such_parameter", &plain_status);
    const std::string plain_message = plain().param_string("errstring");
    fast().param_string("no_such_parameter", &fast_status);
    EXPECT_EQ(plain_status, 0);
    EXPECT_EQ(fast_status, 0);
    EXPECT_FALSE(plain_message.empty());
    EXPECT_EQ(fast().param_string("errstring"), plain_message);
}

TEST(PropsMessages, NullArgumentsFailWithAMessage) {
    // CoolProp's own entry points would read through the null pointers.
    EXPECT_TRUE(std::isinf(fast().props("T", "P", 1e5, "H", 4e5, nullptr)));
    EXPECT_NE(fast().param_string("errstring").find("null pointer"), std::string::npos);
    EXPECT_TRUE(std::isinf(fast().props(nullptr, "P", 1e5, "H", 4e5, "R134a")));
    EXPECT_NE(fast().param_string("errstring").find("null pointer"), std::string::npos);
    EXPECT_EQ(fast().param_string_into("errstring", nullptr, 10), 0);
    EXPECT_NE(fast().param_string("errstring").find("null pointer"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Tabular backends by fluid name.

TEST(PropsTabular, TabularFluidNamesWorkThroughTheFastLibraryOnly) {
    // Loose bounds: the tables interpolate, the figures per output are the
    // benchmark's to report; these catch a wrong output or input mapping.
    struct Case {
        Call call;
        double tolerance;
    };
    const std::vector<Case> cases = {
      {{"T", "P", 3e5, "H", 4.2e5, ""}, 1e-4}, {{"D", "P", 3e5, "H", 4.2e5, ""}, 1e-3}, {{"S", "P", 3e5, "H", 4.2e5, ""}, 1e-4},
      {{"C", "P", 3e5, "H", 4.2e5, ""}, 1e-3}, {{"T", "P", 3e5, "Q", 1, ""}, 1e-4},     {{"H", "P", 3e5, "Q", 0, ""}, 1e-4},
      {{"Q", "P", 3e5, "H", 3e5, ""}, 1e-3},   {{"H", "P", 3e5, "S", 1.8e3, ""}, 1e-4},
    };
    for (const std::string backend : {"BICUBIC&HEOS::", "TTSE&HEOS::"}) {
        for (Case c : cases) {
            c.call.fluid = "R134a";
            const double reference = ask(plain(), c.call).value;
            c.call.fluid = backend + "R134a";
            const Answer refused = ask(plain(), c.call);
            EXPECT_TRUE(std::isinf(refused.value)) << describe(c.call);
            const Answer tabular = ask(fast(), c.call);
            EXPECT_EQ(tabular.message, "") << describe(c.call);
            EXPECT_NEAR(tabular.value, reference, c.tolerance * std::fabs(reference)) << describe(c.call);
        }
    }
}

// CoolProp's tables refuse pressure-enthalpy and pressure-temperature
// inputs outside their range but used to extrapolate pressure-entropy ones
// (T = -1.9e6 K from P = 1e10 Pa), negative pressures included.
TEST(PropsTabular, InputsOutsideTheTablesFail) {
    const std::vector<Call> outside = {
      {"T", "P", 1e10, "S", -0.25, ""}, {"H", "P", -1e5, "S", -0.25, ""}, {"T", "P", 2e5, "S", 1e8, ""},
      {"D", "P", 0.0, "S", 1000, ""},   {"V", "P", -1e5, "S", 1e8, ""},   {"T", "P", -1e5, "H", 3e5, ""},
      {"T", "P", 2e5, "H", 1e8, ""},    {"C", "P", 1e10, "T", 300, ""},   {"T", "P", -1e5, "Q", 0, ""},
    };
    for (const std::string backend : {"BICUBIC&HEOS::", "TTSE&HEOS::"}) {
        for (Call c : outside) {
            c.fluid = backend + "R134a";
            const Answer a = ask(fast(), c);
            EXPECT_TRUE(std::isinf(a.value) && a.value > 0) << describe(c) << " = " << a.value;
            EXPECT_NE(a.message.find(describe_as_coolprop(c)), std::string::npos) << describe(c) << ": " << a.message;
        }
    }
}

// CoolProp builds a fluid's tables on first use and writes them to disk; in
// the process that built them, TTSE used to read a map of good grid nodes
// that only loading from disk fills in, and crashed near the dome.
TEST(PropsTabular, TtseAnswersInTheProcessThatBuiltItsTables) {
    using SetConfigString = void (*)(const char*, const char*);
    const auto set_config_string = reinterpret_cast<SetConfigString>(plain().symbol("set_config_string"));
    ASSERT_NE(set_config_string, nullptr);

    char pattern[] = "/tmp/kelvarn-props-tables-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string tables = std::string(pattern) + "/";
    struct TablesFolder {  // CoolProp's default folder again, and the scratch one gone
        SetConfigString set;
        std::string path;
        ~TablesFolder() {
            set("ALTERNATIVE_TABLES_DIRECTORY", "");
            std::filesystem::remove_all(path);
        }
    } restore{set_config_string, tables};
    set_config_string("ALTERNATIVE_TABLES_DIRECTORY", tables.c_str());

    constexpr double kTolerance = 1e-3;  // loose: a table near the dome
    // A spelling of R134a no other test uses, so that no state is kept for
    // it yet and its tables are built here, in the scratch folder.
    const std::string fluid = "TTSE&HEOS::R134A";
    int answered = 0;
    for (double p = 1e5; p < 35e5; p *= 1.25) {
        const double h_liquid = plain().props("H", "P", p, "Q", 0, "R134a");
        const double h_vapour = plain().props("H", "P", p, "Q", 1, "R134a");
        for (double offset : {1.0, 10.0, 100.0, 1000.0}) {
            for (double h : {h_liquid - offset, h_vapour + offset}) {
                const double reference = plain().props("T", "P", p, "H", h, "R134a");
                const double T = fast().props("T", "P", p, "H", h, fluid.c_str());
                fast().param_string("errstring");
                if (!std::isfinite(T)) continue;
                ++answered;
                EXPECT_NEAR(T, reference, kTolerance * reference) << "T from P = " << p << ", H = " << h;
            }
        }
    }
    EXPECT_GT(answered, 0);
    EXPECT_FALSE(std::filesystem::is_empty(tables)) << "no tables were built in " << tables;
}

}  // namespace
