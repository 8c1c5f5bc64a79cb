#include "property_query.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "AbstractState.h"
#include "bits.hpp"
#include "Configuration.h"
#include "CoolProp.h"
#include "CPstrings.h"
#include "DataStructures.h"
#include "single_phase_flash.hpp"
#include "tabular_tables.hpp"

namespace kelvarn::props {
namespace {

using CoolProp::AbstractState;
using CoolProp::parameters;
using CoolProp::ValueError;

// What PropsSI returns in a place it cannot fill: +inf.
constexpr double kNotComputed = HUGE_VAL;

// One requested output, parsed as PropsSI parses it.
struct Output {
    enum class Kind { trivial, normal, first_derivative, first_saturation_derivative, second_derivative };
    Kind kind = Kind::normal;
    parameters of = CoolProp::INVALID_PARAMETER;
    parameters wrt1 = CoolProp::INVALID_PARAMETER;
    parameters constant1 = CoolProp::INVALID_PARAMETER;
    parameters wrt2 = CoolProp::INVALID_PARAMETER;
    parameters constant2 = CoolProp::INVALID_PARAMETER;
};
using Outputs = std::vector<Output>;

Output parse_output(const std::string& text) {
    Output out;
    if (CoolProp::is_valid_parameter(text, out.of)) {
        out.kind = CoolProp::is_trivial_parameter(out.of) ? Output::Kind::trivial : Output::Kind::normal;
    } else if (CoolProp::is_valid_first_saturation_derivative(text, out.of, out.wrt1)) {
        out.kind = Output::Kind::first_saturation_derivative;
    } else if (CoolProp::is_valid_first_derivative(text, out.of, out.wrt1, out.constant1)) {
        out.kind = Output::Kind::first_derivative;
    } else if (CoolProp::is_valid_second_derivative(text, out.of, out.wrt1, out.constant1, out.wrt2, out.constant2)) {
        out.kind = Output::Kind::second_derivative;
    } else {
        throw ValueError(format("Output string is invalid [%s]", text.c_str()));
    }
    return out;
}

// The parsed outputs of an output string; parsing depends on the text alone,
// so a parse that succeeded is kept. A failed one is redone on every call,
// which gives its message afresh.
const Outputs& outputs_of(std::string_view text) {
    static auto* parsed = new StringKeyedMap<Outputs>;  // lives as long as the process
    if (const Outputs* known = parsed->find(text)) return *known;
    Outputs outputs;
    try {
        for (const std::string& part : strsplit(std::string(text), '&')) outputs.push_back(parse_output(part));
    } catch (const std::exception& e) {
        throw ValueError(format("Output parameter parsing failed; error: %s", e.what()));
    }
    return parsed->insert(text, std::move(outputs));
}

// The parameter an input name stands for, if any; kept per name.
std::optional<parameters> input_key(std::string_view name) {
    static auto* keys = new StringKeyedMap<std::optional<parameters>>;  // lives as long as the process
    if (const auto* known = keys->find(name)) return *known;
    parameters key = CoolProp::INVALID_PARAMETER;
    std::optional<parameters> found;
    if (CoolProp::is_valid_parameter(std::string(name), key)) found = key;
    return keys->insert(name, found);
}

// Takes an imposed phase off an input name ("P|gas", "T|phase_liquid",
// "P|iphase_gas") and imposes it on the state, with PropsSI's rules.
bool strip_phase(std::string& name, FluidState& fluid) {
    if (name.find('|') == std::string::npos) return false;
    const std::vector<std::string> parts = strsplit(name, '|');
    if (parts.size() <= 1) return false;

    AbstractState& state = *fluid.state;
    const std::string backend = state.backend_name();
    using CoolProp::get_backend_string;
    if (backend == get_backend_string(CoolProp::INCOMP_BACKEND))
        throw ValueError("Cannot set phase on Incompressible Fluid; always liquid phase");
    if (backend == get_backend_string(CoolProp::IF97_BACKEND)) throw ValueError("Can't set phase on IF97 Backend");
    if (backend == get_backend_string(CoolProp::TTSE_BACKEND)) throw ValueError("Can't set phase on TTSE Backend in PropsSI");
    if (backend == get_backend_string(CoolProp::BICUBIC_BACKEND)) throw ValueError("Can't set phase on BICUBIC Backend in PropsSI");
    if (backend == get_backend_string(CoolProp::VTPR_BACKEND)) throw ValueError("Can't set phase on VTPR Backend in PropsSI");
    if (parts.size() > 2) throw ValueError(format("Invalid phase format: \"%s\"", name.c_str()));

    std::string phase = parts[1];
    if (phase.find("iphase_") != std::string::npos) phase.erase(phase.begin());
    if (phase.find("phase_") == std::string::npos) phase.insert(0, "phase_");
    CoolProp::phases imposed = CoolProp::iphase_not_imposed;
    if (!CoolProp::is_valid_phase(phase, imposed)) throw ValueError(format("Phase string \"%s\" is not a valid phase", parts[1].c_str()));

    name = parts[0];
    fluid.used = true;
    fluid.last_update.valid = false;  // the state is no longer as an update without a phase left it
    state.specify_phase(imposed);
    fluid.phase_imposed = true;
    return true;
}

// The outputs that, read from a state of a rereadable backend
// (FluidState::rereadable) after other outputs were read from it, give the
// numbers they give when read first: each is computed from the state's
// inputs and solved variables (temperature, density, pressure, quality,
// phase, and the saturated states inside the dome) through cached elements
// that one formula each fills, and none changes those variables. Transport
// properties of the Helmholtz backend build their own reference states for
// corresponding states, or evaluate away from the state without caching.
// Derivatives, constants of the fluid and the rest are left out.
bool rereadable_output(const Output& out) {
    if (out.kind != Output::Kind::normal) return false;
    switch (out.of) {
        case CoolProp::iT:
        case CoolProp::iP:
        case CoolProp::iQ:
        case CoolProp::iDmolar:
        case CoolProp::iDmass:
        case CoolProp::iHmolar:
        case CoolProp::iHmass:
        case CoolProp::iSmolar:
        case CoolProp::iSmass:
        case CoolProp::iUmolar:
        case CoolProp::iUmass:
        case CoolProp::iCpmolar:
        case CoolProp::iCpmass:
        case CoolProp::iCvmolar:
        case CoolProp::iCvmass:
        case CoolProp::ispeed_sound:
        case CoolProp::iviscosity:
        case CoolProp::iconductivity:
        case CoolProp::iPrandtl:
        case CoolProp::iPhase:
            return true;
        default:
            return false;
    }
}

// An output PropsSI would read from the state after the update.
double state_output(AbstractState& state, const Output& out, bool use_guesses) {
    switch (out.kind) {
        case Output::Kind::trivial:
        case Output::Kind::normal: {
            const double value = state.keyed_output(out.of);
            // With guesses switched on, PropsSI keeps the outputs it can
            // use as guesses and refuses the others.
            const parameters guessable[] = {CoolProp::iDmolar, CoolProp::iT, CoolProp::iP, CoolProp::iHmolar, CoolProp::iSmolar};
            if (use_guesses && std::find(std::begin(guessable), std::end(guessable), out.of) == std::end(guessable))
                throw ValueError("Don't understand this parameter");
            return value;
        }
        case Output::Kind::first_derivative:
            return state.first_partial_deriv(out.of, out.wrt1, out.constant1);
        case Output::Kind::first_saturation_derivative:
            return state.first_saturation_deriv(out.of, out.wrt1);
        case Output::Kind::second_derivative:
            return state.second_partial_deriv(out.of, out.wrt1, out.constant1, out.wrt2, out.constant2);
    }
    throw ValueError("");
}

// The query on the fluid's state as it stands.
double evaluate_once(FluidState& fluid, const Query& query) {
    AbstractState& state = *fluid.state;
    fluid.used = false;
    if (fluid.phase_imposed) {
        state.unspecify_phase();
        fluid.phase_imposed = false;
    }

    // Input names, with an imposed phase taken off either (not both).
    std::string name1(query.name1), name2(query.name2);
    const bool phase1 = strip_phase(name1, fluid);
    const bool phase2 = strip_phase(name2, fluid);
    if (phase1 && phase2) throw ValueError("Phase can only be specified on one of the input key strings");

    CoolProp::input_pairs pair = CoolProp::INPUT_PAIR_INVALID;
    double in1 = 0, in2 = 0;
    const std::optional<parameters> key1 = input_key(name1);
    const std::optional<parameters> key2 = key1 ? input_key(name2) : std::nullopt;
    if (key1 && key2) pair = CoolProp::generate_update_pair(*key1, query.value1, *key2, query.value2, in1, in2);

    const Outputs& outputs = outputs_of(query.output);

    // Which work the outputs need: none for constants of the fluid, none
    // where every output is one of the inputs (returned as given).
    const bool one_output = outputs.size() == 1;
    const bool all_trivial =
      std::all_of(outputs.begin(), outputs.end(), [](const Output& out) { return out.kind == Output::Kind::trivial; });
    parameters p1 = CoolProp::INVALID_PARAMETER, p2 = CoolProp::INVALID_PARAMETER;
    bool all_inputs = true;
    if (pair != CoolProp::INPUT_PAIR_INVALID) {
        CoolProp::split_input_pair(pair, p1, p2);
        all_inputs = std::all_of(outputs.begin(), outputs.end(), [&](const Output& out) {
            return out.kind == Output::Kind::normal && (out.of == p1 || out.of == p2);
        });
    } else {
        if (!all_trivial) throw ValueError(format("Input pair variable is invalid and output(s) are non-trivial; cannot do state update"));
        all_inputs = false;
    }

    const bool use_guesses = CoolProp::get_config_bool(USE_GUESSES_IN_PROPSSI);
    const bool needs_update = pair != CoolProp::INPUT_PAIR_INVALID && !all_trivial && !all_inputs;
    // A quality outside [0, 1] with pressure or temperature: the Helmholtz
    // backend of a pure or pseudo-pure fluid (the ones with a flash) refuses
    // it at the start of its update, after clearing the state and before
    // any flash, whatever the state held. Refused here with its exception,
    // without touching the kept state: done on it, the failure would send
    // the call to a fresh state and leave none kept, two states built for
    // the same message (some 0.1 ms where an evaporator's searches try a
    // quality outside the dome). A NaN passes that check, as it does there.
    if (fluid.flash && needs_update && one_output && !use_guesses && !phase1 && !phase2 &&
        (pair == CoolProp::PQ_INPUTS || pair == CoolProp::QT_INPUTS)) {
        const double Q = pair == CoolProp::PQ_INPUTS ? in2 : in1;
        if ((Q < 0) || (Q > 1)) throw CoolProp::OutOfRangeError("Input vapor quality [Q] must be between 0 and 1");
    }
    bool updated = true;
    fluid.used = true;
    // A call whose output is one to read again, at the pair and inputs of
    // the last update (bit for bit), reads it from the state as that update
    // left it: updating again would clear the state's cached values and
    // solve the same flash to the same numbers.
    const bool one_solved_variable = one_output && !use_guesses && !phase1 && !phase2 && rereadable_output(outputs[0]);
    const bool rereadable = fluid.rereadable && one_solved_variable;
    // Single-phase pressure-enthalpy and pressure-entropy states of pure
    // fluids are solved from the saturated state (single_phase_flash.hpp)
    // where that answers the output asked.
    const bool flash_pair = pair == CoolProp::HmassP_INPUTS || pair == CoolProp::PSmass_INPUTS;
    const bool own_flash = fluid.flash && flash_pair && one_solved_variable && SinglePhaseFlash::answers(outputs[0].of);
    FluidState::LastUpdate inputs{true, pair, bits_of(in1), bits_of(in2)};
    const FluidState::LastUpdate& last = fluid.last_update;
    const bool as_updated = needs_update && rereadable && last.valid && last.pair == inputs.pair && last.bits1 == inputs.bits1
                            && last.bits2 == inputs.bits2 && (own_flash ? last.own_tried : !last.own_solved);
    // A pseudo-pure fluid's saturated liquid or vapour, from that side's
    // saturated state alone, and its quality in two phases, from both
    // (single_phase_flash.hpp). The kept state is not touched, so it stays
    // as its last update left it, for a reread.
    double from_saturation = 0;
    if (fluid.flash && needs_update && one_solved_variable &&
        ((pair == CoolProp::PQ_INPUTS && fluid.flash->saturated(in1, in2, outputs[0].of, from_saturation)) ||
         (pair == CoolProp::HmassP_INPUTS && outputs[0].of == CoolProp::iQ &&
          fluid.flash->quality(in1, in2, from_saturation)))) {
        return from_saturation;
    }
    if (!as_updated && !all_inputs) fluid.last_update.valid = false;  // the state is read from, or updated, otherwise
    try {
        if (needs_update && !as_updated) {
            inputs.own_tried = own_flash;
            inputs.own_solved = own_flash && fluid.flash->solve(state, pair, in1, in2);
            if (!inputs.own_solved) {
                state.update(pair, in1, in2);
                if (fluid.tabular) check_table_range(state, pair);
            }
            if (rereadable) fluid.last_update = inputs;
        }
    } catch (...) {
        if (one_output) throw;
        updated = false;
    }
    // Only a single output is ever returned; with several, the call fails
    // once they are computed, and only whether any succeeded shapes the
    // message. (strsplit gives at least one part, so there is an output.)
    double first = kNotComputed;
    bool success = false;
    for (std::size_t j = 0; updated && j < outputs.size(); ++j) {
        double value = kNotComputed;
        if (all_inputs) {
            value = outputs[j].of == p1 ? in1 : in2;
        } else {
            try {
                value = state_output(state, outputs[j], use_guesses);
            } catch (...) {
                if (one_output) throw;
                continue;
            }
        }
        if (j == 0) first = value;
        success = true;
    }
    if (!success) throw ValueError(format("No outputs were able to be calculated"));

    if (!one_output) {
        throw ValueError(format("output should be 1x1; error was %s", CoolProp::get_global_param_string("errstring").c_str()));
    }
    return first;
}

}  // namespace

double evaluate(FluidState& fluid, const Query& query) {
    // A call that fails on a state used before is answered again on a fresh
    // one, as PropsSI answers it; a state a call has failed on is not kept.
    const bool fresh = fluid.fresh;
    try {
        const double value = evaluate_once(fluid, query);
        if (fluid.used) fluid.fresh = false;
        return value;
    } catch (...) {
        if (!fluid.used) throw;  // refused before the state was touched
        if (fresh) {
            fluid.state.reset();
            throw;
        }
    }
    fluid.renew();
    try {
        const double value = evaluate_once(fluid, query);
        fluid.fresh = false;
        return value;
    } catch (...) {
        fluid.state.reset();
        throw;
    }
}

}  // namespace kelvarn::props
