// kelvarn steady: options, the table of the solution, the solved model file.
#pragma once

#include <string>
#include <vector>

namespace kv {

extern const char *const STEADY_HELP;
// `args` starts with "steady"; `plugin_dirs` are searched after the
// folders given with --plugins. Returns the exit status.
int steady_command(const std::vector<std::string> &args, const std::vector<std::string> &plugin_dirs);

} // namespace kv
