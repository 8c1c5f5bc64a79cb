// The host's own blocks:
//   constant    "value": number or list -> output port 0
//   step        "time", "before", "after" (numbers or equal-length lists)
//   timeseries  "points": [[t, v1, v2, ...], ...] or "file": CSV path;
//               piecewise linear in time, held constant outside the points
//   memory      output = its input at the previous major step ("initial"
//               before the first); breaks algebraic loops
// and the signal blocks of signal_blocks.hpp (gain, sum, pid, ...).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "block.hpp"

namespace kv {

bool is_builtin_type(const std::string &type);

// Element `element` of the output of a constant, step or timeseries block
// takes `value` from now on instead of the block's own (an input set from
// outside the model). False for any other block or element.
bool hold_output(Block &block, std::size_t element, double value);
const char *builtin_types();

// `desc` is the block's object of the model file; `model_dir` resolves
// relative file names. Throws ModelError naming `where`.
std::unique_ptr<Block> make_builtin(const std::string &type, const std::string &name, const SimClock &clock,
                                    const nlohmann::ordered_json &desc, const std::string &where,
                                    const std::string &model_dir);

} // namespace kv
