// The JSON reader of model files: standard JSON plus // and /* */
// comments, into nlohmann's ordered_json (object keys keep their order).
//
// Stricter than the JSON grammar needs, so that a model never means
// something else than it says:
//   - a key given twice in one object is refused, naming both places
//     (two blocks of one name would otherwise leave one of them out);
//   - a number beyond a double's range (1e400) is refused, not read as
//     infinity;
//   - values nested deeper than MAX_NESTING levels are refused.
// Every error names the file, line and column (1-based; columns count
// bytes).
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace kv {

// Arrays and objects inside one another: deeper documents are refused.
constexpr int MAX_NESTING = 100;

// Throws ModelError "path:line:column: what".
nlohmann::ordered_json read_json(const std::string &text, const std::string &path);

} // namespace kv
