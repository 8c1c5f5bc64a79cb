// What the property library's tests and benchmark share: the two libraries
// loaded by path, a call and its answer, and the random states the blocks'
// calls are drawn from.
#pragma once

#include <dlfcn.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvarn::props_fixture {

using PropsSIFunction = double (*)(const char*, const char*, double, const char*, double, const char*);
using ParamStringFunction = long (*)(const char*, char*, int);

constexpr int kMessageCapacity = 4096;

// A library opened by path, with its two entry points. It stays mapped
// after the handle closes (RTLD_NODELETE), as the blocks keep the property
// library loaded for the life of the process: CoolProp's caches live on in
// its globals, where the leak checker finds them still reachable.
class PropertyLibrary {
  public:
    explicit PropertyLibrary(const std::string& path)
        : path_(path), handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
        if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
        props_ = reinterpret_cast<PropsSIFunction>(dlsym(handle_, "PropsSI"));
        param_string_ = reinterpret_cast<ParamStringFunction>(dlsym(handle_, "get_global_param_string"));
        if (props_ == nullptr || param_string_ == nullptr) {
            dlclose(handle_);
            throw std::runtime_error(path + " lacks PropsSI or get_global_param_string");
        }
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
    // Another entry point of the library, or null.
    void* symbol(const char* name) const { return dlsym(handle_, name); }

  private:
    std::string path_;
    void* handle_;
    PropsSIFunction props_;
    ParamStringFunction param_string_;
};

struct Call {
    std::string output, name1;
    double value1;
    std::string name2;
    double value2;
    std::string fluid;
};

inline std::string describe(const Call& c) {
    std::ostringstream text;
    text.precision(17);
    text << "PropsSI(\"" << c.output << "\", \"" << c.name1 << "\", " << c.value1 << ", \"" << c.name2 << "\", " << c.value2 << ", \""
         << c.fluid << "\")";
    return text.str();
}

inline double relative_difference(double a, double b) {
    return a == b ? 0.0 : std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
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

inline const std::vector<FluidRange>& fluid_ranges() {
    static const std::vector<FluidRange> ranges = {
      {"R134a", 0.5e5, 38e5, 220, 430, true, true},
      {"R410A", 1e5, 46e5, 220, 430, true, true},
      {"Water", 2e3, 150e5, 280, 750, true, false},
      {"Air", 1e5, 30e5, 70, 500, true, false},
      {"INCOMP::MPG[0.3]", 1e5, 10e5, 265, 360, false, false},
    };
    return ranges;
}

inline const std::vector<std::string>& outputs() {
    static const std::vector<std::string> codes = {"T", "H", "S", "Q", "D", "C", "O", "V"};
    return codes;
}
// Each paired with "P" as the first input.
inline const std::vector<std::string>& second_inputs() {
    static const std::vector<std::string> codes = {"H", "Q", "S", "T"};
    return codes;
}

constexpr int kStatesPerCombination = 25;
constexpr unsigned kFirstSeed = 20240601;  // one seed per (fluid, input pair, output), counting up
constexpr double kOutOfRangeShare = 0.1;   // states given inputs no fluid accepts
constexpr double kSaturatedShare = 0.3;    // qualities of exactly 0 or 1
constexpr double kTwoPhaseShare = 0.4;     // base states taken inside the dome

// A random input pair ("P", second) for a fluid: a base state from (P, T) or,
// inside the dome, (P, Q), whose H or S serve as inputs, computed with the
// given PropsSI.
class StateSampler {
  public:
    StateSampler(const FluidRange& range, unsigned seed, const PropertyLibrary& library)
        : range_(range), random_(seed), library_(library) {}

    Call next(const std::string& output, const std::string& second) {
        Call c{output, "P", 0.0, second, 0.0, range_.fluid};
        if (uniform(0, 1) < kOutOfRangeShare) return out_of_range(c);
        c.value1 = std::exp(uniform(std::log(range_.p_min), std::log(range_.p_max)));
        const bool in_dome = range_.two_phase && uniform(0, 1) < kTwoPhaseShare;
        const double T = uniform(range_.T_min, range_.T_max);
        const double Q = uniform(0, 1) < kSaturatedShare ? std::round(uniform(0, 1)) : uniform(0, 1);
        if (second == "T") {
            c.value2 = T;
        } else if (second == "Q") {
            c.value2 = Q;
        } else {
            const char* base = in_dome ? "Q" : "T";
            const double base_value = in_dome ? Q : T;
            c.value2 = library_.props(second.c_str(), "P", c.value1, base, base_value, range_.fluid.c_str());
            library_.param_string("errstring");
        }
        return c;
    }

  private:
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }

    Call out_of_range(Call c) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const std::vector<double> pressures = {-1e5, 0.0, 1e10, nan, 2e5};
        const std::vector<double> seconds = {-1e7, 1e8, 1.5, -0.25, 1.0, nan, 5.0};
        c.value1 = pressures[pick(pressures.size())];
        c.value2 = seconds[pick(seconds.size())];
        return c;
    }
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    FluidRange range_;
    std::mt19937_64 random_;
    const PropertyLibrary& library_;
};

// Every state of the sameness test, in its order: for each fluid, input pair
// and output, kStatesPerCombination calls.
template <class Visit>
void for_each_sampled_call(const PropertyLibrary& library, Visit visit) {
    unsigned seed = kFirstSeed;
    for (const FluidRange& range : fluid_ranges()) {
        for (const std::string& second : second_inputs()) {
            for (const std::string& output : outputs()) {
                StateSampler sampler(range, seed++, library);
                for (int i = 0; i < kStatesPerCombination; ++i) visit(range, sampler.next(output, second));
            }
        }
    }
}

}  // namespace kelvarn::props_fixture
