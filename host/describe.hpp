// kelvarn describe: the names, units and meanings of a block type's ports,
// or of every block of a model, as text or as JSON for the tools.
#pragma once

#include <iosfwd>
#include <string>

#include "diagram.hpp"
#include "plugin.hpp"
#include "signal_table.hpp"

namespace kv {

// A block type: a built-in (constant, step, timeseries, memory) or an
// S-function found by `plugins`. Throws ModelError for an unknown name.
void describe_block_type(const std::string &type, PluginLoader &plugins, bool as_json, std::ostream &out);

// Every block of a configured diagram, in model order.
void describe_diagram(const std::string &model_path, const Diagram &diagram, bool as_json, std::ostream &out);

} // namespace kv
