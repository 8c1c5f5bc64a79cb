// When two times are one: the tolerance of every comparison of a time with
// a grid (the output times t0 + k dt, the fixed steps of Euler and RK4, an
// FMU's communication points against its own time).
#pragma once

namespace kv {

// Two times closer than this fraction of the grid's interval (the output
// interval, or the fixed step) are the same time.
constexpr double GRID_MATCH = 1e-9;

} // namespace kv
