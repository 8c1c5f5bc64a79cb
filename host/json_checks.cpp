/*
 * Builds a refusal's message and throws it; check_keys walks the object in its own key order, so
 * the earliest unlisted key is reported, while std::set yields the allowed ones sorted.
 */
#include "json_checks.hpp"

#include "error.hpp"

namespace kv {

void fail(const std::string &where, const std::string &what) { throw ModelError(where + ": " + what); }

void check_keys(const nlohmann::ordered_json &obj, const std::string &where, const std::set<std::string> &allowed,
                const char *lead)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (allowed.count(it.key())) continue;
        std::string list;
        for (const auto &k : allowed) list += (list.empty() ? "" : ", ") + k;
        fail(where, "unknown key " + in_quotes(it.key()) + " (" + lead + ": " + list + ")");
    }
}

} // namespace kv
