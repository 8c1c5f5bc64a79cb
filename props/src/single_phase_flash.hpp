// Pressure-enthalpy and pressure-entropy flashes of pure fluids in one phase,
// solved by Newton's method in temperature and density from the saturated
// state of that phase at the given pressure.
//
// CoolProp solves such a state by a bracketed search in temperature over the
// whole range of the phase (for a vapour from saturation to 1.5 times the
// fluid's maximum temperature), with a density solve at each step: 40 to 80
// evaluations of the Helmholtz energy, 50-80 µs for R134a. From the
// saturated liquid or vapour Newton's method needs three to six, and the
// saturated states come from CoolProp's superancillary functions at little
// cost. The start depends on the inputs alone, so the answer is a function
// of the call, whatever was asked before it.
//
// The answer is the state CoolProp finds, to CoolProp's tolerance: CoolProp
// stops once the temperature is known to 44 bits (about 1e-13 relative),
// the iteration here at the root, to a few units in the last place. It is
// therefore not bit for bit CoolProp's. Where the phase is not clearly one
// side of the saturation dome, the pressure is near or above the critical
// one or below the triple point, or the iteration does not settle at a
// stable state of the fluid's range, CoolProp's own flash answers.
//
// It is on by default; with KELVARN_PROPS_FLASH=coolprop in the environment
// every call goes to CoolProp's flash and every answer is bit for bit plain
// PropsSI's.
#pragma once

#include <memory>

#include "AbstractState.h"
#include "DataStructures.h"

namespace kelvarn::props {

class SinglePhaseFlash {
  public:
    // For a state of a pure or pseudo-pure fluid of the Helmholtz backend,
    // when switched on; null otherwise.
    static std::unique_ptr<SinglePhaseFlash> for_state(CoolProp::AbstractState& state);
    ~SinglePhaseFlash();

    // Whether an output of the state's solved variables (one the fast
    // library rereads from a state, property_query.cpp) read after solve()
    // is the number CoolProp computes at the temperature and density found:
    // all of them but the quality and the phase, which CoolProp's flash sets
    // its own way (and the pressure, an input).
    static bool answers(CoolProp::parameters output);

    // Updates `state` to the single-phase state of mass-based inputs
    // (HmassP_INPUTS or PSmass_INPUTS, the values in CoolProp's order) and
    // returns true. Returns false where it declines, the state then perhaps
    // updated at another point: the caller updates it as usual. Throws
    // nothing.
    bool solve(CoolProp::AbstractState& state, CoolProp::input_pairs pair, double value1, double value2);

    // For a pseudo-pure fluid, the temperature, density, enthalpy or
    // entropy (molar or mass) of the saturated liquid (quality 0) or vapour
    // (quality 1) at pressure p, as CoolProp's pressure-quality flash gives
    // it, bit for bit, from that side's saturated state alone. False where
    // it declines (another fluid, output or quality, a pressure outside the
    // range solved here, a side that cannot be solved): the caller updates
    // the state as usual. Throws nothing.
    bool saturated(double p, double quality, CoolProp::parameters output, double& value);

    // For a pseudo-pure fluid, the quality of the two-phase state at mass
    // enthalpy h and pressure p (HmassP_INPUTS), as CoolProp's flash gives
    // it, bit for bit: (h - h_L) / (h_V - h_L) in molar units, from the
    // saturated states its pressure-quality flash gives. False where
    // CoolProp's flash would answer otherwise (its ancillary equations put
    // the state in one phase, the quality is outside [-1e-9, 1 + 1e-9]) or
    // it declines as saturated() does. Throws nothing.
    bool quality(double h, double p, double& value);

    struct Impl;

  private:
    explicit SinglePhaseFlash(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvarn::props
