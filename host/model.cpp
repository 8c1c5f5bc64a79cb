/*
 * Turns model text into a checked Model, stopping at the first fault with a message that names the
 * path of the offending value. load_model reads the bytes and hands them to parse_model, which
 * goes through the top-level sections and leaves the solver section to parse_solver. Checks here
 * concern shape, type and range; references to signals and the contents of the "fmu" section are
 * stored without being resolved. The resulting Model holds its own copies of the JSON it keeps.
 */
#include "model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "error.hpp"
#include "json_checks.hpp"
#include "json_reader.hpp"

namespace kv {

// Makes control characters visible so that quoted text cannot break up a message. Other bytes pass
// through unchanged, a backslash included, so the result is for reading and cannot be converted
// back unambiguously.
std::string printable(const std::string &s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
        else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            const unsigned char d = static_cast<unsigned char>(s[++i]);
            out += std::string("\\u00") + hex[d >> 4] + hex[d & 15];
        } else out += static_cast<char>(c);
    }
    return out;
}

std::string in_quotes(const std::string &s) { return "'" + printable(s) + "'"; }

// Nine significant digits without trailing zeros: 0.5 gives "0.5", a third gives "0.333333333".
std::string format_number(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

namespace {

constexpr double MAX_TIME_POINTS = 1e9;  // output times or fixed steps in one run
constexpr double TIME_RESOLUTION = 1e-12; // smallest interval, relative to the times

// An absent key yields the fallback unchecked; a key that is present must hold a finite number, so
// null is an error and does not mean "use the default".
double number(const json &obj, const char *key, const std::string &where, double fallback)
{
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_number()) fail(where + "." + key, "must be a number");
    const double v = it->get<double>();
    if (!std::isfinite(v)) fail(where + "." + key, "must be finite");
    return v;
}

// Later checks rely on earlier ones: the times are ordered before the span is taken, and negative
// intervals are refused before 0 is replaced by a default.
SolverSpec parse_solver(const json &s, const std::string &where)
{
    if (!s.is_object()) fail(where, "must be an object");
    check_keys(s, where, {"method", "start_time", "stop_time", "step", "output_interval", "rtol", "atol", "max_step", "initial_step", "start"});
    SolverSpec out;
    if (auto it = s.find("start"); it != s.end()) {
        if (!it->is_string() || (it->get<std::string>() != "initial" && it->get<std::string>() != "steady"))
            fail(where + ".start", "must be \"initial\" (the initial conditions) or \"steady\" (the equilibrium found from them)");
        out.start = it->get<std::string>();
    }
    if (auto it = s.find("method"); it != s.end()) {
        if (!it->is_string()) fail(where + ".method", "must be a string");
        out.method = it->get<std::string>();
        if (out.method != "auto" && out.method != "cvode" && out.method != "euler" && out.method != "rk4")
            fail(where + ".method", "unknown method " + in_quotes(out.method) + " (auto, cvode, euler, rk4)");
    }
    // Without this test a missing stop_time would read as 0, which passes the next check whenever
    // start_time is negative.
    if (!s.contains("stop_time")) fail(where, "needs \"stop_time\" (s)");
    out.start_time = number(s, "start_time", where, 0.0);
    out.stop_time = number(s, "stop_time", where, 0.0);
    // Written as a negated "greater than" so that equal times fail too; the span below is
    // therefore positive.
    if (!(out.stop_time > out.start_time)) fail(where + ".stop_time", "must be later than start_time");
    out.step = number(s, "step", where, 0.0);
    out.output_interval = number(s, "output_interval", where, 0.0);
    // The fallback is the default already held by the SolverSpec, so that value is kept in one
    // place.
    out.rtol = number(s, "rtol", where, out.rtol);
    out.max_step = number(s, "max_step", where, 0.0);
    out.initial_step = number(s, "initial_step", where, 0.0);
    // Zero is allowed because it stands for "not set", the same as leaving the key out.
    for (auto [key, v] : {std::pair<const char *, double>{"step", out.step}, {"output_interval", out.output_interval},
                          {"max_step", out.max_step}, {"initial_step", out.initial_step}})
        if (v < 0) fail(where + "." + key, "must not be negative");
    if (!(out.rtol > 0)) fail(where + ".rtol", "must be positive");
    // A single number and a list both end up in the vector. Whether a list has one entry per state
    // is not compared here, since the number of states is not known yet. Without the key the
    // vector stays empty.
    if (auto it = s.find("atol"); it != s.end()) {
        out.atol.clear();
        if (it->is_number()) {
            out.atol.push_back(it->get<double>());
        } else if (it->is_array() && !it->empty()) {
            for (const auto &v : *it) {
                if (!v.is_number()) fail(where + ".atol", "must be a number or a list of numbers, one per state");
                out.atol.push_back(v.get<double>());
            }
        } else {
            fail(where + ".atol", "must be a number or a list of numbers, one per state");
        }
        for (double a : out.atol)
            if (!(a > 0) || !std::isfinite(a)) fail(where + ".atol", "every tolerance must be a positive number");
    }
    const double span = out.stop_time - out.start_time;
    // Each interval defaults to the other, and this order matters. With times 0 to 50 and neither
    // given, output_interval becomes 50 / 100 = 0.5 and step then follows with 0.5. With only step
    // = 0.01, both are 0.01.
    if (out.output_interval == 0) out.output_interval = out.step > 0 ? out.step : span / 100.0;
    if (out.step == 0) out.step = out.output_interval;
    // Times are start_time + k * interval: the count must stay countable and
    // each interval must still move the time at these magnitudes.
    const double resolution = TIME_RESOLUTION * std::max(std::fabs(out.start_time), std::fabs(out.stop_time));
    for (auto [key, v] : {std::pair<const char *, double>{"output_interval", out.output_interval}, {"step", out.step}}) {
        if (span / v > MAX_TIME_POINTS)
            fail(where + "." + key, "gives more than 1e9 points between start_time and stop_time; use a larger value");
        // The count alone does not catch this case: from 999999 to 1000000 s a step of 1e-7 gives
        // 1e7 points, which is allowed, but the resolution there is 1e-12 * 1e6 = 1e-6, so the
        // step is refused.
        if (v <= resolution)
        {
            std::ostringstream t;
            t << std::max(std::fabs(out.start_time), std::fabs(out.stop_time));
            fail(where + "." + key, "is too small to advance a time of " + t.str() + " s");
        }
    }
    return out;
}

} // namespace

// The sections are read in a fixed order, so a file with several faults reports the one met first
// here, not necessarily the one written first.
Model parse_model(const std::string &text, const std::string &path)
{
    const json doc = read_json(text, path);
    if (!doc.is_object()) fail(path, "the model must be a JSON object with \"blocks\" and \"solver\"");
    check_keys(doc, path, {"name", "description", "solver", "blocks", "record", "fmu", "loops"});

    Model m;
    m.path = path;
    std::filesystem::path p(path);
    // "models/tank.json" gives the folder "models" and the default name "tank"; a bare "tank.json"
    // gives ".".
    m.dir = p.has_parent_path() ? p.parent_path().string() : ".";
    m.name = p.stem().string();
    if (auto it = doc.find("name"); it != doc.end()) {
        if (!it->is_string()) fail(path + ": name", "must be a string");
        m.name = it->get<std::string>();
    }
    // Unlike "name", a description that is not a string is ignored without an error.
    if (auto it = doc.find("description"); it != doc.end() && it->is_string()) m.description = it->get<std::string>();
    // This must come before doc["solver"]: doc is const, and operator[] on a const object requires
    // the key to exist.
    if (!doc.contains("solver")) fail(path, "needs a \"solver\" object with at least \"stop_time\"");
    m.solver = parse_solver(doc["solver"], path + ": solver");

    auto blocks = doc.find("blocks");
    if (blocks == doc.end() || !blocks->is_object() || blocks->empty())
        fail(path, "needs a non-empty \"blocks\" object (block name -> block)");
    // The ordered JSON type keeps the blocks in the order of the file, and m.blocks takes over
    // that order.
    for (auto it = blocks->begin(); it != blocks->end(); ++it) {
        const std::string where = path + ": block " + in_quotes(it.key());
        const std::string &name = it.key();
        // The casts matter because isalpha and isalnum are undefined for negative char values,
        // which non-ASCII bytes can give.
        bool ident = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
        for (char c : name) ident = ident && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
        if (!ident) fail(where, "a block name must be an identifier (letters, digits, '_')");
        if (!it->is_object()) fail(where, "must be an object");
        const bool sf = it->contains("sfunction"), bt = it->contains("type");
        // Equal flags mean both keys or neither, so one comparison refuses both cases.
        if (sf == bt) fail(where, "needs either \"sfunction\" (a plug-in) or \"type\" (a built-in block)");
        if (sf) {
            // Only plug-in blocks have their keys checked against a list here; a built-in block
            // may carry further keys, which stay in its desc.
            check_keys(*it, where, {"sfunction", "parameters", "inputs", "initial_states"});
            if (auto st = it->find("initial_states"); st != it->end()) {
                // The flag turns false at the first bad entry, and the short circuit keeps
                // get<double>() away from values that are not numbers. An empty list passes.
                bool numbers = st->is_array();
                if (numbers)
                    for (const auto &v : *st) numbers = numbers && v.is_number() && std::isfinite(v.get<double>());
                if (!numbers) fail(where + ".initial_states", "must be a list of finite numbers, one per continuous state");
            }
            if (!(*it)["sfunction"].is_string()) fail(where + ".sfunction", "must be a string");
            if (it->contains("parameters") && !(*it)["parameters"].is_array())
                fail(where + ".parameters", "must be a list of the dialog parameters, in order");
        } else if (!(*it)["type"].is_string()) {
            fail(where + ".type", "must be a string");
        }
        if (it->contains("inputs") && !(*it)["inputs"].is_array())
            fail(where + ".inputs", "must be a list with one entry per input port");
        m.blocks.push_back({name, *it, where});
    }

    if (auto it = doc.find("record"); it != doc.end()) {
        if (!it->is_array()) fail(path + ": record", "must be a list of signals such as \"valve.0[0]\"");
        std::vector<std::string> rec;
        for (const auto &r : *it) {
            if (!r.is_string()) fail(path + ": record", "must be a list of signals such as \"valve.0[0]\"");
            rec.push_back(r.get<std::string>());
        }
        // Assigned even when the list is empty, so "record": [] stays distinguishable from a
        // missing "record".
        m.record = std::move(rec);
    }
    if (auto it = doc.find("fmu"); it != doc.end()) m.fmu = *it;
    if (auto it = doc.find("loops"); it != doc.end()) {
        const std::string where = path + ": loops";
        if (!it->is_object()) fail(where, "must be an object with \"start\" (signal -> first guess)");
        check_keys(*it, where, {"start"});
        if (auto st = it->find("start"); st != it->end()) {
            if (!st->is_object())
                fail(where + ".start", "must be an object of signals and their first guesses, e.g. {\"valve.0[0]\": 0.0062}");
            for (auto e = st->begin(); e != st->end(); ++e) {
                const std::string at = where + ".start " + in_quotes(e.key());
                // The key is kept as the unparsed reference, and `at` goes along so that later
                // messages can name this entry.
                Model::LoopStart ls{e.key(), {}, at};
                const auto number = [&](const json &v) {
                    if (!v.is_number()) fail(at, "a first guess is a number or a list of numbers");
                    const double d = v.get<double>();
                    if (!std::isfinite(d)) fail(at, "a first guess must be a finite number");
                    ls.values.push_back(d);
                };
                // A plain number and a list of one number give the same LoopStart. The length is
                // not compared with the reference here.
                if (e->is_array()) {
                    if (e->empty()) fail(at, "a first guess is a number or a list of numbers");
                    for (const auto &v : *e) number(v);
                } else {
                    number(*e);
                }
                m.loop_start.push_back(std::move(ls));
            }
        }
    }
    m.document = doc;
    return m;
}

Model load_model(const std::string &path)
{
    // Binary mode keeps line endings as they are in the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelError(path + ": cannot open the model file");
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_model(ss.str(), path);
}

} // namespace kv
