#include "fluid_states.hpp"

#include <cstddef>
#include <exception>
#include <vector>

#include "AbstractState.h"
#include "CoolProp.h"
#include "CPstrings.h"
#include "DataStructures.h"
#include "tabular_tables.hpp"

namespace kelvarn::props {
namespace {

using CoolProp::AbstractState;
using CoolProp::ValueError;

// The fraction list of PropsSI's initialisation message: "[ 0.3000000000 ]".
std::string fraction_list(const std::vector<double>& fractions) {
    if (fractions.empty()) return "";
    std::string text = "[ " + format("%0.10f", fractions[0]);
    for (std::size_t i = 1; i < fractions.size(); ++i) text += ", " + format("%0.10f", fractions[i]);
    return text + " ]";
}

// The tests by which PropsSI tells a fluid name with fractions in it.
bool has_fractions_in_string(const std::string& name) {
    return name.find('[') != std::string::npos && name.find(']') != std::string::npos;
}
bool has_solution_concentration(const std::string& name) {
    return name.find('-') != std::string::npos && name.find('%') != std::string::npos;
}

// The state and its composition, in the steps of PropsSI's initialisation.
// CoolProp keeps tabular states out of PropsSI; they are let through here.
std::unique_ptr<AbstractState> initialize(const std::string& backend, const std::vector<std::string>& fluid_names,
                                          const std::vector<double>& z) {
    if (fluid_names.empty()) throw ValueError("fluid_names cannot be empty");

    std::vector<double> fractions(1, 1.0);  // one component of unit fraction
    const std::vector<double>* composition = &fractions;
    std::unique_ptr<AbstractState> state;
    if (fluid_names.size() > 1) {
        composition = &z;
        state.reset(AbstractState::factory(backend, fluid_names));
    } else if (has_fractions_in_string(fluid_names[0]) || has_solution_concentration(fluid_names[0])) {
        const std::string name = CoolProp::extract_fractions(fluid_names[0], fractions);
        state.reset(AbstractState::factory(backend, name));
    } else {
        if (!z.empty()) composition = &z;
        state.reset(AbstractState::factory(backend, fluid_names));
    }
    if (!state->available_in_high_level() && !is_tabular(*state)) {
        throw ValueError(
          "This AbstractState derived class cannot be used in the high-level interface; see www.coolprop.org/dev/coolprop/LowLevelAPI.html");
    }

    if (state->using_mole_fractions()) {
        // A pure fluid or a predefined mixture has its fractions already.
        if (state->get_mole_fractions().empty()) state->set_mole_fractions(*composition);
    } else if (state->using_mass_fractions()) {
        state->set_mass_fractions(*composition);
    } else if (state->using_volu_fractions()) {
        state->set_volu_fractions(*composition);
    }
    complete_tables(*state);
    return state;
}

}  // namespace

std::unique_ptr<AbstractState> make_state(const std::string& fluid_string) {
    std::string backend, fluid;
    CoolProp::extract_backend(fluid_string, backend, fluid);
    std::vector<double> fractions(1, 1.0);
    const std::vector<std::string> fluids = strsplit(CoolProp::extract_fractions(fluid, fractions), '&');
    try {
        return initialize(backend, fluids, fractions);
    } catch (const std::exception& e) {
        throw ValueError(format("Initialize failed for backend: \"%s\", fluid: \"%s\" fractions \"%s\"; error: %s", backend.c_str(),
                                strjoin(fluids, "&").c_str(), fraction_list(fractions).c_str(), e.what()));
    }
}

namespace {

bool answers_alone(AbstractState& state) {
    if (state.backend_name() == CoolProp::get_backend_string(CoolProp::INCOMP_BACKEND)) return true;
    try {
        return state.fluid_names().size() == 1;
    } catch (const std::exception&) {  // a backend that cannot list its fluids
        return false;
    }
}

// The backends whose outputs read one after another from a state are the
// numbers each would be read alone right after the update: every output is
// computed from the state's inputs and solved variables and kept in the
// state's cached elements, each of which one formula fills, so the order of
// reading does not matter. (Not mixtures: their transport properties set a
// warning string; nor the other backends, which nothing here has looked into.)
bool rereadable_backend(AbstractState& state) {
    using CoolProp::get_backend_string;
    const std::string backend = state.backend_name();
    return backend == get_backend_string(CoolProp::HEOS_BACKEND_PURE) || backend == get_backend_string(CoolProp::INCOMP_BACKEND)
           || is_tabular(state);
}

}  // namespace

void FluidState::renew() {
    state.reset();
    phase_imposed = false;
    fresh = true;
    last_update = LastUpdate{};
    state = make_state(fluid_string);
    tabular = is_tabular(*state);
    cacheable = answers_alone(*state);
    rereadable = cacheable && rereadable_backend(*state);
    if (!flash) flash = SinglePhaseFlash::for_state(*state);
}

FluidState& FluidStates::get(std::string_view fluid_string) {
    if (FluidState* known = states_.find(fluid_string)) {
        if (!known->state) known->renew();
        return *known;
    }
    FluidState fresh;
    fresh.fluid_string = fluid_string;
    fresh.renew();
    return states_.insert(fluid_string, std::move(fresh));
}

}  // namespace kelvarn::props
