// The fast property library against plain CoolProp, call for call.
//
// Both libraries are loaded from the folder the fast one is built into: the
// real CoolProp under its versioned name and ours as libCoolProp.so, which
// links that same file. Each call goes to both; the results must agree to
// 1e-12 relative, fail (+inf) in the same places and leave the same message
// in CoolProp's error string.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kRelativeTolerance = 1e-12;
constexpr int kMessageCapacity = 4096;

using PropsSIFunction = double (*)(const char*, const char*, double, const char*, double, const char*);
using ParamStringFunction = long (*)(const char*, char*, int);

// A library opened by path, with its two entry points.
class PropertyLibrary {
  public:
    explicit PropertyLibrary(const std::string& path) : path_(path), handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
        props_ = reinterpret_cast<PropsSIFunction>(dlsym(handle_, "PropsSI"));
        param_string_ = reinterpret_cast<ParamStringFunction>(dlsym(handle_, "get_global_param_string"));
        if (props_ == nullptr || param_string_ == nullptr) throw std::runtime_error(path + " lacks PropsSI or get_global_param_string");
    }
    PropertyLibrary(const PropertyLibrary&) = delete;
    PropertyLibrary& operator=(const PropertyLibrary&) = delete;
    ~PropertyLibrary() { dlclose(handle_); }

    double props(const char* out, const char* n1, double v1, const char* n2, double v2, const char* fluid) const {
        return props_(out, n1, v1, n2, v2, fluid);
    }
    // Reading a parameter string as a caller does; "errstring" clears it.
    std::string param_string(const char* name, long* status = nullptr) const {
        std::vector<char> buffer(kMessageCapacity, '\0');
        const long ok = param_string_(name, buffer.data(), kMessageCapacity);
        if (status != nullptr) *status = ok;
        return ok ? std::string(buffer.data()) : std::string();
    }
    long param_string_into(const char* name, char* buffer, int n) const { return param_string_(name, buffer, n); }
    // The file that defines this library's PropsSI.
    std::string props_origin() const {
        Dl_info info{};
        return dladdr(reinterpret_cast<void*>(props_), &info) ? std::string(info.dli_fname) : std::string();
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    void* handle_;
    PropsSIFunction props_;
    ParamStringFunction param_string_;
};

const PropertyLibrary& plain() {
    static const PropertyLibrary library(KELVARN_PLAIN_COOLPROP);
    return library;
}
const PropertyLibrary& fast() {
    static const PropertyLibrary library(KELVARN_FAST_PROPS);
    return library;
}

struct Call {
    std::string output, name1;
    double value1;
    std::string name2;
    double value2;
    std::string fluid;
};

std::string describe(const Call& c) {
    std::ostringstream text;
    text.precision(17);
    text << "PropsSI(\"" << c.output << "\", \"" << c.name1 << "\", " << c.value1 << ", \"" << c.name2 << "\", " << c.value2 << ", \""
         << c.fluid << "\")";
    return text.str();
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

double relative_difference(double a, double b) {
    return a == b ? 0.0 : std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
}

bool same_value(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return relative_difference(a, b) <= kRelativeTolerance;
}

// Empty when both libraries answer alike, else what differs.
std::string difference(const Call& c, Answer* plain_answer = nullptr, Answer* fast_answer = nullptr) {
    const Answer p = ask(plain(), c);
    const Answer f = ask(fast(), c);
    if (plain_answer != nullptr) *plain_answer = p;
    if (fast_answer != nullptr) *fast_answer = f;
    std::ostringstream text;
    text.precision(17);
    if (!same_value(p.value, f.value)) text << describe(c) << ": plain " << p.value << ", fast " << f.value << "\n";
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

// ---------------------------------------------------------------------------
// Random states for every output and input pair the blocks ask for.

struct FluidRange {
    std::string fluid;
    double p_min, p_max;  // Pa
    double T_min, T_max;  // K
    bool two_phase;       // has a vapour dome to sample
    bool refrigerant;     // else a secondary fluid
};

const std::vector<FluidRange>& fluid_ranges() {
    static const std::vector<FluidRange> ranges = {
      {"R134a", 0.5e5, 38e5, 220, 430, true, true},
      {"R410A", 1e5, 46e5, 220, 430, true, true},
      {"Water", 2e3, 150e5, 280, 750, true, false},
      {"Air", 1e5, 30e5, 70, 500, true, false},
      {"INCOMP::MPG[0.3]", 1e5, 10e5, 265, 360, false, false},
    };
    return ranges;
}

const std::vector<std::string> kOutputs = {"T", "H", "S", "Q", "D", "C", "O", "V"};
const std::vector<std::string> kSecondInputs = {"H", "Q", "S", "T"};  // each paired with "P"

constexpr int kStatesPerCombination = 25;
constexpr double kOutOfRangeShare = 0.1;   // states given inputs no fluid accepts
constexpr double kSaturatedShare = 0.3;    // dome states at exactly Q = 0 or 1
constexpr double kTwoPhaseShare = 0.4;     // base states taken inside the dome

// A random input pair ("P", second) for a fluid: a base state from (P, T) or,
// inside the dome, (P, Q), whose H or S serve as inputs. Inputs come from the
// fast library; both libraries then answer the same call.
class StateSampler {
  public:
    StateSampler(const FluidRange& range, unsigned seed) : range_(range), random_(seed) {}

    Call next(const std::string& output, const std::string& second) {
        Call c{output, "P", 0.0, second, 0.0, range_.fluid};
        if (uniform(0, 1) < kOutOfRangeShare) return out_of_range(c);
        c.value1 = std::exp(uniform(std::log(range_.p_min), std::log(range_.p_max)));
        const bool in_dome = range_.two_phase && uniform(0, 1) < kTwoPhaseShare;
        double T = uniform(range_.T_min, range_.T_max);
        double Q = uniform(0, 1) < kSaturatedShare ? std::round(uniform(0, 1)) : uniform(0, 1);
        if (second == "T") {
            c.value2 = T;
        } else if (second == "Q") {
            c.value2 = Q;
        } else {
            const char* base = in_dome ? "Q" : "T";
            const double base_value = in_dome ? Q : T;
            c.value2 = fast().props(second.c_str(), "P", c.value1, base, base_value, range_.fluid.c_str());
        }
        return c;
    }

  private:
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }

    Call out_of_range(Call c) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double pressures[] = {-1e5, 0.0, 1e10, nan, 2e5};
        const double seconds[] = {-1e7, 1e8, 1.5, -0.25, 1.0, nan, 5.0};
        c.value1 = pressures[static_cast<std::size_t>(uniform(0, 5))];
        c.value2 = seconds[static_cast<std::size_t>(uniform(0, 7))];
        return c;
    }

    FluidRange range_;
    std::mt19937_64 random_;
};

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
    unsigned seed = 20240601;
    for (const FluidRange& range : fluid_ranges()) {
        for (const std::string& second : kSecondInputs) {
            for (const std::string& output : kOutputs) {
                StateSampler sampler(range, seed++);
                int finite = 0;
                for (int i = 0; i < kStatesPerCombination; ++i) {
                    const Call c = sampler.next(output, second);
                    Answer p, f;
                    differences += difference(c, &p, &f);
                    ++compared;
                    if (std::isfinite(p.value)) {
                        ++finite;
                        if (p.value == f.value) ++identical;
                        if (std::isfinite(f.value)) largest = std::max(largest, relative_difference(p.value, f.value));
                    } else {
                        ++failed_alike;
                    }
                }
                // The sampler must reach real states where the blocks ask.
                if (used_by_blocks(range, output, second)) {
                    EXPECT_GE(finite, kStatesPerCombination / 2) << range.fluid << ": \"" << output << "\" from \"P\", \"" << second << "\"";
                }
            }
        }
    }
    EXPECT_EQ(differences, "");
    EXPECT_GT(failed_alike, 0);  // the failure places were compared too
    std::printf("compared %d calls: %d failing in both, %d identical, largest relative difference %.3g\n", compared, failed_alike,
                identical, largest);
}

// ---------------------------------------------------------------------------
// Calls off the common path: names, backends, mixtures, malformed input.

const std::vector<Call>& edge_calls() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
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
      {"T", "P", 1e5, "T", 20, ""},    {"D", "P|gas", 1e5, "T", 250, ""},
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

}  // namespace
