// One CoolProp state per fluid string, built the way PropsSI builds the
// state of a single call and then kept for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "AbstractState.h"
#include "DataStructures.h"
#include "single_phase_flash.hpp"
#include "string_keyed_map.hpp"

namespace kelvarn::props {

struct FluidState {
    std::string fluid_string;
    // Null once a call has failed on it: a failure may leave the state
    // altered (a phase imposed by a flash that gave up, a stale guess), so
    // the next call gets a fresh one.
    std::unique_ptr<CoolProp::AbstractState> state;
    bool tabular = false;  // a TTSE or BICUBIC state
    // Whether calls on this fluid may be answered from the call cache: all
    // but mixtures of the Helmholtz backend, whose transport properties set
    // CoolProp's warning string as a side effect.
    bool cacheable = false;
    // True while a phase taken from an input name ("P|gas") is imposed on
    // the state; the next call lifts it, since PropsSI starts every call
    // from a state with no imposed phase.
    bool phase_imposed = false;
    // True until a call touches the state (imposes a phase, updates it or
    // reads from it): a fresh state answers as PropsSI's own would.
    bool fresh = true;
    // True once the call in progress has touched the state.
    bool used = false;
    // Whether an output may be read from the state as its last update left
    // it, after other outputs were read from it: the backends whose outputs
    // at given inputs do not depend on which outputs were read before (pure
    // and pseudo-pure fluids of the Helmholtz backend, incompressibles and
    // the tables), and fluids whose calls set no warning string (the cacheable
    // ones). See property_query.cpp.
    bool rereadable = false;
    // The input pair and inputs (bit for bit) of the last update, while the
    // state stands as that update left it: set after an update that succeeded
    // with no phase imposed, kept across calls that read an output listed as
    // rereadable, cleared by any other call that touches the state (and by
    // renew, which also follows every failure on a used state).
    struct LastUpdate {
        bool valid = false;
        CoolProp::input_pairs pair = CoolProp::INPUT_PAIR_INVALID;
        std::uint64_t bits1 = 0, bits2 = 0;
        // Whether the single-phase flash was tried on this update, and
        // whether it solved it. An output the flash answers may be read
        // again only from an update where it was tried (solved, or declined
        // and then CoolProp's), any other output only from CoolProp's flash:
        // so each answer is what the call alone would get.
        bool own_tried = false;
        bool own_solved = false;
    } last_update;
    // Single-phase pressure-enthalpy and pressure-entropy flashes (pure and
    // pseudo-pure fluids of the Helmholtz backend; null for the rest). Kept
    // across renewals: it has a working state of its own.
    std::unique_ptr<SinglePhaseFlash> flash;

    // A fresh state in place of the kept one; throws as make_state does,
    // leaving no state.
    void renew();
};

// Builds the state for a fluid string as PropsSI does: an optional
// "BACKEND::" prefix (default backend "?", which CoolProp takes as HEOS),
// "&"-separated components with bracketed fractions ("R32[0.5]&R125[0.5]"),
// an incompressible concentration ("MPG[0.3]", "MPG-30%"). Tabular backends
// ("BICUBIC&HEOS::R134a", "TTSE&HEOS::R134a") are accepted as well.
// Throws, with PropsSI's message, where PropsSI's initialisation fails.
std::unique_ptr<CoolProp::AbstractState> make_state(const std::string& fluid_string);

// The states built so far, keyed by the exact fluid string, each renewed
// when a call finds it missing. A failed build is not kept: the next call
// with that string tries again, as PropsSI does.
class FluidStates {
  public:
    FluidState& get(std::string_view fluid_string);

  private:
    StringKeyedMap<FluidState> states_;
};

}  // namespace kelvarn::props
