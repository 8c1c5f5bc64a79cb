// The two entry points this library exports, with the C signatures and the
// behaviour of CoolProp's own: PropsSI, answered from the cache of recent
// calls or else from a kept state per fluid string, and
// get_global_param_string, which reads CoolProp's own messages (the two
// share CoolProp's error string). Every other entry of CoolPropLib.h is
// reached through the CoolProp library this one links.
//
// The environment variable KELVARN_PROPS_CACHE=off, read once, switches the
// call cache off (every call is then evaluated on its kept state); the tests
// run both ways.
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "CoolProp.h"
#include "CPstrings.h"
#include "Exceptions.h"
#include "call_cache.hpp"
#include "fluid_states.hpp"
#include "property_query.hpp"

#define COOLPROP_LIB
#pragma GCC visibility push(default)
#include "CoolPropLib.h"
#pragma GCC visibility pop

namespace {

constexpr double kFailure = HUGE_VAL;

// CoolProp's C entry points clear the floating-point exception flags on the
// way out, for hosts that check them.
struct FloatingPointFlagsReset {
    FloatingPointFlagsReset() = default;
    FloatingPointFlagsReset(const FloatingPointFlagsReset&) = delete;
    FloatingPointFlagsReset& operator=(const FloatingPointFlagsReset&) = delete;
    ~FloatingPointFlagsReset() {
        if (std::fetestexcept(FE_ALL_EXCEPT) != 0) std::feclearexcept(FE_ALL_EXCEPT);  // testing is the cheaper step
    }
};

kelvarn::props::FluidStates& fluid_states() {
    // Never destroyed: states of some backends refer to CoolProp's own
    // process-wide tables, which may be gone by the time this library's
    // statics would be torn down.
    static auto* states = new kelvarn::props::FluidStates;
    return *states;
}

// The cache of recent calls, or null when it is switched off.
kelvarn::props::CallCache* call_cache() {
    static kelvarn::props::CallCache* cache = [] {
        const char* setting = std::getenv("KELVARN_PROPS_CACHE");
        const bool off = setting != nullptr && std::strcmp(setting, "off") == 0;
        return off ? nullptr : new kelvarn::props::CallCache;  // lives as long as the process
    }();
    return cache;
}

}  // namespace

EXPORT_CODE double CONVENTION PropsSI(const char* Output, const char* Name1, double Prop1, const char* Name2, double Prop2, const char* Ref) {
    FloatingPointFlagsReset reset;
    if (Output == nullptr || Name1 == nullptr || Name2 == nullptr || Ref == nullptr) {
        CoolProp::set_error_string("PropsSI was given a null pointer in place of a string (output, input names or fluid)");
        return kFailure;
    }
    const kelvarn::props::CallKey key{Output, Name1, Prop1, Name2, Prop2, Ref};
    kelvarn::props::CallCache* cache = call_cache();
    std::uint64_t hash = 0;
    if (cache != nullptr) {
        hash = kelvarn::props::CallCache::hash(key);
        if (const kelvarn::props::CachedAnswer* known = cache->find(key, hash)) {
            if (known->failed) CoolProp::set_error_string(known->message);
            return known->value;
        }
    }
    // Kept in the cache once the call is answered, if it may be: a state
    // was built for the fluid, and a single output is asked for.
    bool keep = false;
    try {
        kelvarn::props::FluidState& fluid = fluid_states().get(Ref);
        keep = cache != nullptr && fluid.cacheable && std::strchr(Output, '&') == nullptr;
        const double value = kelvarn::props::evaluate(fluid, {Output, Name1, Prop1, Name2, Prop2});
        if (keep) cache->store(key, hash, value, false, std::string());
        return value;
    } catch (const std::exception& e) {
        const std::string message =
          e.what() + format(" : PropsSI(\"%s\",\"%s\",%0.10g,\"%s\",%0.10g,\"%s\")", Output, Name1, Prop1, Name2, Prop2, Ref);
        CoolProp::set_error_string(message);
        if (keep) cache->store(key, hash, kFailure, true, message);
        return kFailure;
    } catch (...) {
        return kFailure;
    }
}

EXPORT_CODE long CONVENTION get_global_param_string(const char* param, char* Output, int n) {
    try {
        if (param == nullptr || Output == nullptr) throw CoolProp::ValueError("get_global_param_string was given a null pointer");
        const std::string value = CoolProp::get_global_param_string(param);
        if (n <= 0 || value.size() >= static_cast<std::size_t>(n)) {
            throw CoolProp::ValueError("Buffer is too small; must be at least " + std::to_string(value.size()) + " characters in size");
        }
        std::memcpy(Output, value.c_str(), value.size() + 1);
        return 1;
    } catch (const std::exception& e) {
        CoolProp::set_error_string(e.what());
    } catch (...) {
        CoolProp::set_error_string("Undefined error");
    }
    return 0;
}
