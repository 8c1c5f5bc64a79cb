// The host's signal blocks: arithmetic, limits, tables, sources and the
// two dynamic blocks (a first-order lag and a PID controller), whose
// continuous states the solver integrates like a plug-in's.
//
//   gain        y = k u                                       (element-wise)
//   sum         y = s_0 u_0 + s_1 u_1 + ...   signs "+-..."   one port per sign
//   product     y = u_0 * u_1 / u_2 ...       ops "**/..."    one port per op
//   saturation  y = min(max(u, lower), upper)
//   lookup      y = f(u), f linear between the points of a 1-D table,
//               clamped or extrapolated outside it
//   lag         dx/dt = (K u - x) / T,  y = x                 (no feedthrough)
//   pid         y = sat(Kp e + I + Kd (e - z) / Tf)
//               dI/dt = Ki e (+ anti-windup),  dz/dt = (e - z) / Tf
//   ramp        y = initial + slope max(0, t - start_time)
//   sine        y = bias + amplitude sin(2 pi frequency t + phase)
//   clock       y = t
//
// Blocks with inputs take their width from what the model wires to them, as
// a memory block does: every port n elements, or a port of one element that
// counts for all n. Each has one output port of n elements.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "block.hpp"

namespace kv {

bool is_signal_block_type(const std::string &type);
// "gain, sum, ...", for messages.
const char *signal_block_types();

// `desc` is the block's object of the model file. Throws ModelError naming
// `where`, the key and the value.
std::unique_ptr<Block> make_signal_block(const std::string &type, const std::string &name, const SimClock &clock,
                                         const nlohmann::ordered_json &desc, const std::string &where);

} // namespace kv
