/*
 * Turns the list of FMU variables into JSON text and back. The writer keeps the order of the list
 * and the reader rebuilds it in that order, so a position in it means the same variable on both
 * sides. The reader checks from the outside in: the document's shape and keys, then the GUID, then
 * one entry after another, so a file made for another model is refused before its entries are
 * looked at. The helpers take the place of the value along as `where`, so that a failure names the
 * entry.
 */
#include "fmu/interface_file.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "error.hpp"
#include "json_checks.hpp"
#include "json_reader.hpp"

namespace kv {

namespace {

const char *kind_name(FmuVariable::Kind k)
{
    switch (k) {
    case FmuVariable::Kind::Input: return "input";
    case FmuVariable::Kind::Output: return "output";
    case FmuVariable::Kind::Parameter: return "parameter";
    }
    return "?";
}

// Relies on fail() not returning, as the end iterator would be dereferenced otherwise. The result
// refers into `obj` and is valid only while `obj` lives.
const json &member(const json &obj, const char *key, const std::string &where)
{
    auto it = obj.find(key);
    if (it == obj.end()) fail(where, std::string("needs \"") + key + "\"");
    return *it;
}

// An absent optional key gives "", the same value for which the writer leaves the key out, so an
// empty unit survives the round trip. A key that is present must hold a string even when it is
// optional.
std::string text_of(const json &obj, const char *key, const std::string &where, bool required)
{
    if (!required && !obj.contains(key)) return "";
    const json &v = member(obj, key, where);
    if (!v.is_string()) fail(where + "." + key, "must be a string");
    return v.get<std::string>();
}

// The fallback is returned unchecked, which lets an absent range end become infinite while a
// number that is written must be finite.
double number_of(const json &obj, const char *key, const std::string &where, double fallback)
{
    if (!obj.contains(key)) return fallback;
    const json &v = obj.at(key);
    if (!v.is_number() || !std::isfinite(v.get<double>())) fail(where + "." + key, "must be a finite number");
    return v.get<double>();
}

// The parser marks a whole number without a minus sign as unsigned: 3 passes, while -1 and 3.0 are
// refused.
std::size_t index_of(const json &obj, const char *key, const std::string &where)
{
    const json &v = member(obj, key, where);
    if (!v.is_number_unsigned()) fail(where + "." + key, "must be a whole number from 0");
    return v.get<std::size_t>();
}

} // namespace

std::string interface_file_text(const FmuInterface &iface, const std::string &guid)
{
    json doc = {{"guid", guid}, {"variables", json::array()}};
    for (const FmuVariable &v : iface.variables) {
        json e = {{"kind", kind_name(v.kind)}, {"name", v.name}};
        if (!v.unit.empty()) e["unit"] = v.unit;
        if (!v.description.empty()) e["description"] = v.description;
        if (v.kind != FmuVariable::Kind::Output) e["start"] = v.start;
        // JSON has no infinity: it would be dumped as null, which number_of refuses on reading.
        // Leaving the key out makes the reader fall back to the infinite end.
        if (std::isfinite(v.min)) e["min"] = v.min;
        if (std::isfinite(v.max)) e["max"] = v.max;
        e["block"] = v.block;
        if (v.kind == FmuVariable::Kind::Parameter) {
            e["block_index"] = v.block_index;
            e["location"] = v.location.to_string();
        } else {
            e["port"] = v.port;
            e["element"] = v.element;
        }
        doc["variables"].push_back(std::move(e));
    }
    return doc.dump(1) + "\n";
}

FmuInterface read_interface_file(const std::string &path, const std::string &guid)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelError(path + ": cannot read the FMU's interface file");
    std::stringstream text;
    text << in.rdbuf();
    const json doc = read_json(text.str(), path);
    if (!doc.is_object()) fail(path, "must be an object with \"guid\" and \"variables\"");
    check_keys(doc, path, {"guid", "variables"});
    const std::string made_for = text_of(doc, "guid", path, true);
    if (made_for != guid)
        fail(path, "was made for the model of GUID " + made_for + ", not for this FMU's model (" + guid + ")");
    const json &vars = member(doc, "variables", path);
    if (!vars.is_array()) fail(path + ".variables", "must be a list");

    FmuInterface iface;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const std::string at = path + ".variables[" + std::to_string(i) + "]";
        const json &e = vars[i];
        if (!e.is_object()) fail(at, "must be an object");
        FmuVariable v;
        const std::string kind = text_of(e, "kind", at, true);
        if (kind == "input") v.kind = FmuVariable::Kind::Input;
        else if (kind == "output") v.kind = FmuVariable::Kind::Output;
        else if (kind == "parameter") v.kind = FmuVariable::Kind::Parameter;
        else fail(at + ".kind", "must be \"input\", \"output\" or \"parameter\", not " + in_quotes(kind));
        // The keys that fit depend on the kind, so the kind is read first: a parameter has a block
        // index and a location, the others have a port, an element and a range.
        if (v.kind == FmuVariable::Kind::Parameter)
            check_keys(e, at, {"kind", "name", "unit", "description", "start", "block", "block_index", "location"});
        else
            check_keys(e, at,
                       {"kind", "name", "unit", "description", "start", "min", "max", "block", "port", "element"});
        v.name = text_of(e, "name", at, true);
        v.unit = text_of(e, "unit", at, false);
        v.description = text_of(e, "description", at, false);
        v.start = number_of(e, "start", at, 0.0);
        v.min = number_of(e, "min", at, -std::numeric_limits<double>::infinity());
        v.max = number_of(e, "max", at, std::numeric_limits<double>::infinity());
        v.block = text_of(e, "block", at, true);
        if (v.kind == FmuVariable::Kind::Parameter) {
            v.block_index = index_of(e, "block_index", at);
            // Text that is not empty must start with "/" to be a pointer: "/parameters/0/C_eev" is
            // taken, "parameters/0" throws. The library's exception is turned into a failure that
            // names the entry.
            try {
                v.location = json::json_pointer(text_of(e, "location", at, true));
            } catch (const json::exception &) {
                fail(at + ".location", "is not a JSON pointer");
            }
        } else {
            v.port = index_of(e, "port", at);
            v.element = index_of(e, "element", at);
        }
        iface.variables.push_back(std::move(v));
    }
    return iface;
}

} // namespace kv
