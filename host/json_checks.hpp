// Checks of JSON documents the host reads (model files, signal
// declarations, an FMU's section and interface file), written once: every
// refusal is a ModelError "<where>: <what>", where `where` names the file
// and the entry ("model.json: block 'valve'.inputs[0]").
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace kv {

// Throws ModelError(where + ": " + what).
[[noreturn]] void fail(const std::string &where, const std::string &what);

// Refuses the first key of object `obj` that is not in `allowed`: "unknown
// key 'x' (<lead>: a, b, c)", the allowed keys in order.
void check_keys(const nlohmann::ordered_json &obj, const std::string &where, const std::set<std::string> &allowed,
                const char *lead = "expected one of");

} // namespace kv
