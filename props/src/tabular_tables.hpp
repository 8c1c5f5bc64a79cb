// Completing the tables of CoolProp's tabular backends after a build.
#pragma once

#include "AbstractState.h"

namespace kelvarn::props {

// True for a state of the TTSE or BICUBIC backend.
bool is_tabular(CoolProp::AbstractState& state);

// CoolProp works out, for each grid node outside the fluid's range, the
// nearest node inside it when it loads tables from file, but not when it
// has just built them in this process; TTSE then reads the missing map and
// crashes on the first state near such a node. This fills the map in,
// exactly as loading does, for the tables of a tabular state.
void complete_tables(CoolProp::AbstractState& state);

// CoolProp's tabular backends refuse a pressure-enthalpy or a
// pressure-temperature input outside their tables, but solve the other
// single-phase pairs (pressure-entropy among them) by extrapolating, and
// answer a negative pressure with a number. Throws, after such an update of a
// tabular state, if the state it found lies outside the table it used.
void check_table_range(CoolProp::AbstractState& state, CoolProp::input_pairs pair);

}  // namespace kelvarn::props
