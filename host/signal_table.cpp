/*
 * Turns JSON signal declarations into tables of port and element names, units and limits, and uses
 * them to look up outputs by name and to label result columns. The text goes from
 * read_signal_table through parse_signal_table to read_ports, and check_names then rejects
 * ambiguous names. Built-in block types get fixed tables that leave port widths open.
 * check_declared_ports compares a table with a real block, so it has to run once that block's
 * ports have their widths. named_column reads the table held by the block and falls back to plain
 * indices where the table gives no name.
 */
#include "signal_table.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "block.hpp"
#include "error.hpp"
#include "json_checks.hpp"
#include "json_reader.hpp"
#include "plugin.hpp"

namespace kv {

namespace {

using json = nlohmann::ordered_json;

// A missing optional key gives "", but a key that is present must hold a string even when
// optional. An empty string passes, so a required "unit" may be "". The lines after each check
// rely on fail not returning: otherwise the end iterator would be dereferenced.
std::string text_of(const json &obj, const char *key, const std::string &where, bool required)
{
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) fail(where, std::string("needs \"") + key + "\"");
        return "";
    }
    if (!it->is_string()) fail(where + "." + key, "must be a string");
    return it->get<std::string>();
}

std::string name_of(const json &obj, const std::string &where)
{
    const std::string name = text_of(obj, "name", where, true);
    if (!is_identifier(name)) fail(where + ".name", in_quotes(name) + " is not an identifier (letters, digits, '_')");
    return name;
}

// A missing key means no ports, the same as an empty list. Messages carry the full position, such
// as "x.json: inputs[0].elements[2].unit", built up one level at a time.
std::vector<PortSignals> read_ports(const json &doc, const char *key, const std::string &path, bool inputs)
{
    std::vector<PortSignals> ports;
    auto it = doc.find(key);
    if (it == doc.end()) return ports;
    const std::string where = path + ": " + key;
    if (!it->is_array()) fail(where, "must be a list with one entry per port");
    for (std::size_t p = 0; p < it->size(); ++p) {
        const json &port = (*it)[p];
        const std::string at = where + "[" + std::to_string(p) + "]";
        if (!port.is_object()) fail(at, "must be an object with \"name\" and \"elements\"");
        check_keys(port, at, {"name", "meaning", "elements"});
        PortSignals ps;
        ps.name = name_of(port, at);
        if (auto e = port.find("elements"); e != port.end()) {
            if (!e->is_array()) fail(at + ".elements", "must be a list with one entry per element");
            // Set even for an empty list: "elements": [] declares a port of width 0, while leaving
            // the key out leaves the width open, and check_declared_ports then skips it.
            ps.sized = true;
            for (std::size_t k = 0; k < e->size(); ++k) {
                const json &el = (*e)[k];
                const std::string eat = at + ".elements[" + std::to_string(k) + "]";
                if (!el.is_object()) fail(eat, "must be an object with \"name\", \"unit\" and \"meaning\"");
                // Limits are accepted as keys on input elements only.
                check_keys(el, eat,
                          inputs ? std::set<std::string>{"name", "unit", "meaning", "min", "max"}
                                 : std::set<std::string>{"name", "unit", "meaning"});
                ElementSignal s;
                s.name = name_of(el, eat);
                s.unit = text_of(el, "unit", eat, true);
                s.meaning = text_of(el, "meaning", eat, true);
                // Each key is paired with the field it fills, so both limits share one check. A
                // limit left out keeps the default of ElementSignal.
                for (auto [k2, dst] : {std::pair<const char *, double *>{"min", &s.min}, {"max", &s.max}}) {
                    auto v = el.find(k2);
                    if (v == el.end()) continue;
                    if (!v->is_number() || !std::isfinite(v->get<double>()))
                        fail(eat + "." + k2, "must be a finite number");
                    *dst = v->get<double>();
                }
                // Equal limits pass, which pins the element to one value. The negated form would
                // also reject a NaN.
                if (!(s.min <= s.max)) fail(eat, "\"min\" is above \"max\"");
                ps.elements.push_back(std::move(s));
            }
        }
        ports.push_back(std::move(ps));
    }
    return ports;
}

// Every output name means one signal; an input element name is unique on
// its port.
void check_names(const SignalTable &t, const std::string &path)
{
    std::map<std::string, std::pair<SignalRange, std::string>> seen;
    const auto add = [&](const std::string &name, SignalRange r, const std::string &what) {
        // insert keeps an existing entry, so the message can name the first holder of the name as
        // well as the new one.
        auto [it, fresh] = seen.insert({name, {r, what}});
        const SignalRange &o = it->second.first;
        // A repeated name is accepted if it covers exactly the same elements. Port 0 "speed" with
        // the single element "speed" gives {0, 0, 1} twice and passes; with two elements the port
        // is {0, 0, 2}, the element {0, 0, 1}, and it fails.
        if (!fresh && !(o.port == r.port && o.first == r.first && o.end == r.end))
            fail(path, "the name " + in_quotes(name) + " is given to " + it->second.second + " and to " + what);
    };
    for (std::size_t p = 0; p < t.outputs.size(); ++p) {
        const PortSignals &ps = t.outputs[p];
        add(ps.name, {p, 0, ps.sized ? ps.elements.size() : 0}, "output port " + std::to_string(p));
        for (std::size_t e = 0; e < ps.elements.size(); ++e)
            add(ps.elements[e].name, {p, e, e + 1},
                "element " + std::to_string(e) + " of output port " + std::to_string(p));
    }
    // The set is new for each port, so two input ports may use the same element name.
    for (std::size_t p = 0; p < t.inputs.size(); ++p) {
        std::set<std::string> names;
        for (const auto &e : t.inputs[p].elements)
            if (!names.insert(e.name).second)
                fail(path, "input port " + std::to_string(p) + " names two elements " + in_quotes(e.name));
    }
}

std::string plural(std::size_t n, const char *word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

} // namespace

// Elements are searched before ports, so a name shared by a port and its only element yields the
// element's range, without the whole-port flag. A port of open width yields an empty range, 0 to
// 0, with that flag set; the caller has to take the width from the block.
std::optional<SignalRange> SignalTable::find_output(const std::string &name) const
{
    for (std::size_t p = 0; p < outputs.size(); ++p) {
        const PortSignals &ps = outputs[p];
        for (std::size_t e = 0; e < ps.elements.size(); ++e)
            if (ps.elements[e].name == name) return SignalRange{p, e, e + 1};
    }
    for (std::size_t p = 0; p < outputs.size(); ++p)
        if (outputs[p].name == name) return SignalRange{p, 0, outputs[p].elements.size(), true};
    return std::nullopt;
}

// Null means that no such element is declared, which includes every element of a port of open
// width. The pointer refers into the table and is valid only while the table lives unchanged.
const ElementSignal *SignalTable::output(std::size_t port, std::size_t element) const
{
    if (port >= outputs.size() || element >= outputs[port].elements.size()) return nullptr;
    return &outputs[port].elements[element];
}

const ElementSignal *SignalTable::input(std::size_t port, std::size_t element) const
{
    if (port >= inputs.size() || element >= inputs[port].elements.size()) return nullptr;
    return &inputs[port].elements[element];
}

// For "lib/a.so" and "motor" this gives "lib/motor.signals.json"; a plug-in path without a
// directory gives a bare file name. Whether the file exists is not checked here.
std::string signal_file_beside(const std::string &plugin_path, const std::string &sfunction)
{
    return (std::filesystem::path(plugin_path).parent_path() / (sfunction + ".signals.json")).string();
}

SignalTable parse_signal_table(const std::string &text, const std::string &path, const std::string &sfunction)
{
    const json doc = read_json(text, path);
    if (!doc.is_object())
        fail(path, "the signal declarations must be a JSON object with \"sfunction\", \"inputs\" and \"outputs\"");
    check_keys(doc, path, {"sfunction", "inputs", "outputs"});
    // The declared name is compared before any port is read, so a file belonging to another
    // S-function is reported as such and not as a port mismatch.
    const std::string declared = text_of(doc, "sfunction", path, true);
    if (declared != sfunction)
        fail(path + ": sfunction",
             "declares the signals of " + in_quotes(declared) + ", not of " + in_quotes(sfunction));
    SignalTable t;
    // check_declared_ports later quotes this path and takes the file name for its advice from it.
    t.source = path;
    t.inputs = read_ports(doc, "inputs", path, true);
    t.outputs = read_ports(doc, "outputs", path, false);
    check_names(t, path);
    return t;
}

SignalTable read_signal_table(const std::string &path, const std::string &sfunction)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelError(path + ": cannot open the signal declarations");
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_signal_table(ss.str(), path, sfunction);
}

// The tables are built once, on the first call, and shared by all blocks of a type, hence the
// pointers to const. An unknown type gives null.
std::shared_ptr<const SignalTable> builtin_signal_table(const std::string &type)
{
    // Every built-in has one output port of any width, "value"; a memory
    // block and the one-input signal blocks also take one input port,
    // "input", of the width wired to it; sum and product take as many input
    // ports as their signs or operations name.
    enum class Inputs { none, one, any };
    static const std::map<std::string, std::shared_ptr<const SignalTable>> tables = [] {
        std::map<std::string, std::shared_ptr<const SignalTable>> m;
        const auto make = [](const std::string &type, Inputs inputs) {
            auto t = std::make_shared<SignalTable>();
            t->source = "built-in " + type;
            t->outputs.push_back({"value", false, {}});
            if (inputs == Inputs::one) t->inputs.push_back({"input", false, {}});
            t->any_input_ports = inputs == Inputs::any;
            return std::shared_ptr<const SignalTable>(t);
        };
        for (const char *type : {"constant", "step", "timeseries", "ramp", "sine", "clock"})
            m[type] = make(type, Inputs::none);
        for (const char *type : {"memory", "gain", "saturation", "lookup", "lag", "pid"}) m[type] = make(type, Inputs::one);
        for (const char *type : {"sum", "product"}) m[type] = make(type, Inputs::any);
        return m;
    }();
    auto it = tables.find(type);
    return it == tables.end() ? nullptr : it->second;
}

void check_declared_ports(const SignalTable &t, const Block &b)
{
    const std::string why = "; the declarations do not fit the plug-in (rebuild or reinstall it with its " +
                            std::filesystem::path(t.source).filename().string() + ")";
    // The port counts are compared first because the loops below index the block's ports by the
    // table's. A table that takes any number of inputs skips this test; the built-in ones of that
    // kind list no input ports, so the input loop has nothing to index.
    if (!t.any_input_ports && t.inputs.size() != b.inputs.size())
        throw ModelError(t.source + " declares " + plural(t.inputs.size(), "input port") + "; " + b.label() + " has " +
                         std::to_string(b.inputs.size()) + why);
    if (t.outputs.size() != b.outputs_.size())
        throw ModelError(t.source + " declares " + plural(t.outputs.size(), "output port") + "; " + b.label() +
                         " has " + std::to_string(b.outputs_.size()) + why);
    for (std::size_t p = 0; p < t.inputs.size(); ++p)
        if (t.inputs[p].sized && t.inputs[p].elements.size() != b.inputs[p].width)
            throw ModelError(t.source + " declares " + plural(t.inputs[p].elements.size(), "element") +
                             " on input port " + std::to_string(p) + "; " + b.label() + " takes " +
                             std::to_string(b.inputs[p].width) + why);
    for (std::size_t p = 0; p < t.outputs.size(); ++p)
        if (t.outputs[p].sized && t.outputs[p].elements.size() != b.outputs_[p].size())
            throw ModelError(t.source + " declares " + plural(t.outputs[p].elements.size(), "element") +
                             " on output port " + std::to_string(p) + "; " + b.label() + " gives " +
                             std::to_string(b.outputs_[p].size()) + why);
}

// A declared element gives "motor.speed [rad/s]", or "motor.speed" if its unit is empty. A gain
// block "g" gives "g.value" at width 1, but "g.0[2]" for element 2 of a wider output, since one
// name cannot tell several columns apart.
std::string named_column(const Block &b, std::size_t port, std::size_t element)
{
    const SignalTable *t = b.declared.get();
    if (t) {
        if (const ElementSignal *e = t->output(port, element))
            return b.name() + "." + e->name + (e->unit.empty() ? "" : " [" + e->unit + "]");
        if (port < t->outputs.size() && !t->outputs[port].sized && b.outputs_[port].size() == 1)
            return b.name() + "." + t->outputs[port].name; // a port of one element, named as a whole
    }
    return b.name() + "." + std::to_string(port) + "[" + std::to_string(element) + "]";
}

} // namespace kv
