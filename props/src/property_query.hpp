// One PropsSI call evaluated on a kept state, in the steps PropsSI takes on
// the fresh state it builds for every call.
#pragma once

#include <string_view>

#include "fluid_states.hpp"

namespace kelvarn::props {

struct Query {
    std::string_view output;  // one code, or several joined by '&'
    std::string_view name1;   // input code, optionally with "|phase"
    double value1;
    std::string_view name2;
    double value2;
};

// The value PropsSI gives for the query on this fluid. Throws, with the
// message PropsSI would record, where PropsSI fails (except the suffix
// naming the call, which the caller adds).
double evaluate(FluidState& fluid, const Query& query);

}  // namespace kelvarn::props
