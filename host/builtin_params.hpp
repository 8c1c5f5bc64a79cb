// Reading a built-in block's keys from its object in the model file. Every
// refusal is a ModelError "<file>: block 'b': <what>" that names the key and
// the value found.
#pragma once

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json_checks.hpp"

namespace kv::params {

using json = nlohmann::ordered_json;

using kv::fail;

// A value as a message shows it: its JSON text on one line, shortened.
inline std::string shown(const json &v)
{
    std::string s = v.is_number() ? format_number(v.get<double>()) : v.dump();
    if (s.size() > 40) s = s.substr(0, 37) + "...";
    return printable(s);
}

// A built-in block lists the keys it takes after an unknown one.
inline void check_keys(const json &desc, const std::string &where, const std::set<std::string> &allowed)
{
    kv::check_keys(desc, where, allowed, "this block takes");
}

inline const json &required(const json &desc, const std::string &key, const std::string &where)
{
    auto it = desc.find(key);
    if (it == desc.end()) fail(where, "needs the key " + in_quotes(key));
    return *it;
}

// A number or a non-empty list of numbers.
inline std::vector<double> numbers(const json &v, const std::string &where)
{
    std::vector<double> out;
    if (v.is_number()) return {v.get<double>()};
    if (v.is_array() && !v.empty()) {
        for (const auto &x : v) {
            if (!x.is_number()) fail(where, "must be a number or a list of numbers");
            out.push_back(x.get<double>());
        }
        return out;
    }
    fail(where, "must be a number or a non-empty list of numbers");
}

// What a number must be, for the message that refuses it.
enum class Range { Any, Positive, NonNegative };

inline void check_range(double v, const std::string &key, const std::string &where, Range range, const char *unit)
{
    const std::string u = *unit ? std::string(" (") + unit + ")" : std::string();
    if (!std::isfinite(v)) fail(where, "\"" + key + "\" must be a finite number" + u + ", not " + format_number(v));
    if (range == Range::Positive && !(v > 0))
        fail(where, "\"" + key + "\" must be positive" + u + ", not " + format_number(v));
    if (range == Range::NonNegative && !(v >= 0))
        fail(where, "\"" + key + "\" must not be negative" + u + ", not " + format_number(v));
}

// The number under `key`, or `fallback` when the key is absent.
inline double number(const json &desc, const std::string &key, const std::string &where, double fallback,
                     Range range = Range::Any, const char *unit = "")
{
    auto it = desc.find(key);
    if (it == desc.end()) return fallback;
    if (!it->is_number()) fail(where, "\"" + key + "\" must be a number" + (*unit ? std::string(" (") + unit + ")" : "") +
                                          ", not " + shown(*it));
    const double v = it->get<double>();
    check_range(v, key, where, range, unit);
    return v;
}

// The number or list of numbers under `key` (one value for every element,
// or one per element), or {fallback} when the key is absent.
inline std::vector<double> values(const json &desc, const std::string &key, const std::string &where, double fallback,
                                  Range range = Range::Any, const char *unit = "")
{
    auto it = desc.find(key);
    if (it == desc.end()) return {fallback};
    if (!(it->is_number() || (it->is_array() && !it->empty())))
        fail(where, "\"" + key + "\" must be a number or a non-empty list of numbers, not " + shown(*it));
    std::vector<double> out;
    for (const auto &x : it->is_array() ? *it : json::array({*it})) {
        if (!x.is_number()) fail(where, "\"" + key + "\" must be a number or a list of numbers, not " + shown(*it));
        out.push_back(x.get<double>());
        check_range(out.back(), key, where, range, unit);
    }
    return out;
}

// One of `choices` under `key`, or `fallback` when the key is absent.
inline std::string choice(const json &desc, const std::string &key, const std::string &where,
                          const std::vector<std::string> &choices, const std::string &fallback)
{
    auto it = desc.find(key);
    if (it == desc.end()) return fallback;
    std::string list;
    for (const auto &c : choices) list += (list.empty() ? "\"" : ", \"") + c + "\"";
    if (it->is_string())
        for (const auto &c : choices)
            if (it->get<std::string>() == c) return c;
    fail(where, "\"" + key + "\" must be one of " + list + ", not " + shown(*it));
}

} // namespace kv::params
