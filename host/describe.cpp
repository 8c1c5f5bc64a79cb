/*
 * Prints the signals of one block type from its declared table, or those of each block of a wired
 * diagram by combining declarations with actual widths and sources. Small helpers format one
 * element or port, as a text row or a JSON object, and both entry points build on them. Text is
 * collected in a Table, since padding depends on rows still to come. JSON is gathered into one
 * value and written in a single dump, so the stream holds one document.
 */
#include "describe.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>

#include <nlohmann/json.hpp>

#include "block.hpp"
#include "error.hpp"

namespace kv {

namespace {

using json = nlohmann::ordered_json;

// Rows of text in aligned columns, the last column left ragged.
class Table {
public:
    // Rows may differ in length; nothing is written until print has seen them all.
    void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    // Two passes: the first finds the widest cell of each column, the second pads to it plus two
    // spaces. With "a" and "bcd" in one column the width is 3, so they are followed by 4 and 2
    // spaces.
    void print(std::ostream &out, const std::string &indent) const
    {
        std::vector<std::size_t> width;
        for (const auto &r : rows_)
            for (std::size_t i = 0; i + 1 < r.size(); ++i) {
                // A longer row than those before adds columns. The last cell of a row is not
                // measured, so a long meaning does not widen anything.
                if (width.size() <= i) width.resize(i + 1, 0);
                width[i] = std::max(width[i], r[i].size());
            }
        for (const auto &r : rows_) {
            std::string line = indent;
            for (std::size_t i = 0; i < r.size(); ++i) {
                line += printable(r[i]);
                if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out << line << "\n";
        }
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

// A bound that is infinite or NaN counts as absent. Bounds 0 and 5 give "range 0 to 5", 0 and
// infinity give "at least 0", and no finite bound gives an empty string.
std::string range_text(const ElementSignal &e)
{
    const bool lo = std::isfinite(e.min), hi = std::isfinite(e.max);
    if (!lo && !hi) return "";
    if (lo && hi) return "range " + format_number(e.min) + " to " + format_number(e.max);
    return lo ? "at least " + format_number(e.min) : "at most " + format_number(e.max);
}

std::string with_range(const ElementSignal &e)
{
    const std::string r = range_text(e);
    return r.empty() ? e.meaning : e.meaning + " (" + r + ")";
}

// JSON has no infinity, so a bound that is not finite is left out rather than written. Outputs get
// no bounds at all. Keys come out in the order they are inserted here.
json element_json(const ElementSignal &e, bool input)
{
    json j = {{"name", e.name}, {"unit", e.unit}, {"meaning", e.meaning}};
    if (input && std::isfinite(e.min)) j["min"] = e.min;
    if (input && std::isfinite(e.max)) j["max"] = e.max;
    return j;
}

json ports_json(const std::vector<PortSignals> &ports, bool input)
{
    json out = json::array();
    for (std::size_t p = 0; p < ports.size(); ++p) {
        json port = {{"port", p}, {"name", ports[p].name}};
        // A port of any width has no "elements" key, which tells it apart from a sized port whose
        // array is empty.
        if (ports[p].sized) {
            port["elements"] = json::array();
            for (const auto &e : ports[p].elements) port["elements"].push_back(element_json(e, input));
        }
        out.push_back(port);
    }
    return out;
}

void print_type_ports(std::ostream &out, const std::vector<PortSignals> &ports, const char *kind)
{
    for (std::size_t p = 0; p < ports.size(); ++p) {
        const PortSignals &ps = ports[p];
        out << "  " << kind << " port " << p << " '" << ps.name << "'";
        if (!ps.sized) {
            out << ": any width\n";
            continue;
        }
        out << " (" << ps.elements.size() << (ps.elements.size() == 1 ? " element" : " elements") << "):\n";
        // One table per port, so columns align within a port and not across ports.
        Table t;
        for (std::size_t e = 0; e < ps.elements.size(); ++e) {
            const ElementSignal &el = ps.elements[e];
            t.row({"[" + std::to_string(e) + "]", el.name, el.unit.empty() ? "-" : el.unit, with_range(el)});
        }
        t.print(out, "    ");
    }
}

} // namespace

void describe_block_type(const std::string &type, PluginLoader &plugins, bool as_json, std::ostream &out)
{
    // Built-in names are tried first, so a plug-in of the same name is not reached.
    std::shared_ptr<const SignalTable> table = builtin_signal_table(type);
    std::string what = "built-in block";
    if (!table) {
        const auto plugin = plugins.load(type); // names the folders searched when it is missing
        // May be null for a plug-in without declared signals; both formats below handle that. The
        // shared pointer keeps the table usable after the plug-in handle goes out of scope.
        table = plugin->signals();
        what = "S-function plug-in " + plugin->path();
    }
    if (as_json) {
        // Without a table the object holds these two keys only, so readers test "declared" before
        // using the others.
        json j = {{"type", type}, {"declared", table != nullptr}};
        if (table) {
            j["source"] = table->source;
            j["inputs"] = ports_json(table->inputs, true);
            j["outputs"] = ports_json(table->outputs, false);
            if (table->any_input_ports) j["any_input_ports"] = true;
        }
        out << j.dump(1) << "\n";
        return;
    }
    out << type << ": " << what << "\n";
    if (!table) {
        out << "  it declares no signal names: write " << type << ".signals.json beside the plug-in (sdk/README.md)\n";
        return;
    }
    out << "  signals declared in " << table->source << "\n";
    if (table->any_input_ports)
        out << "  input ports: one per sign or operation, each of the width wired to it\n";
    else if (table->inputs.empty())
        out << "  no input ports\n";
    print_type_ports(out, table->inputs, "input");
    print_type_ports(out, table->outputs, "output");
}

// Expects wired blocks: sources are recognised by the address each input element points to, so
// output storage must not move while this runs.
void describe_diagram(const std::string &model_path, const Diagram &diagram, bool as_json, std::ostream &out)
{
    // What feeds each input element: an output of the diagram, by name
    // where it has one, or else a number of the model file.
    std::map<const double *, std::string> feeds;
    for (const auto &bp : diagram.blocks())
        for (std::size_t p = 0; p < bp->outputs_.size(); ++p)
            for (std::size_t e = 0; e < bp->outputs_[p].size(); ++e) {
                const std::string named = named_column(*bp, p, e);
                // Drops a unit suffix: "valve.flow [kg/s]" becomes "valve.flow". A plain
                // "valve.0[0]" has no space before its bracket and stays whole, as find then
                // returns npos.
                feeds[&bp->outputs_[p][e]] = named.substr(0, named.find(" ["));
            }
    // An address that is no block output belongs to a number of the model, so its value is printed
    // instead.
    const auto source = [&](const double *ptr) {
        auto it = feeds.find(ptr);
        return it != feeds.end() ? it->second : format_number(*ptr);
    };
    json blocks = json::array();
    if (!as_json) out << model_path << ": " << diagram.blocks().size() << " blocks\n";
    for (const auto &bp : diagram.blocks()) {
        const Block &b = *bp;
        // Null when the block declares no names; each use below tests it.
        const SignalTable *t = b.declared.get();
        json jb = {{"name", b.name()}, {"type", b.type()}, {"inputs", json::array()}, {"outputs", json::array()}};
        if (!as_json) out << "\n" << b.label() << (t ? "" : ": no signal names declared") << "\n";
        Table rows;
        for (std::size_t p = 0; p < b.inputs.size(); ++p) {
            json jp = {{"port", p}, {"width", b.inputs[p].width}};
            // A block can have more ports than its table lists, so the port number is checked
            // before the name is read.
            if (t && p < t->inputs.size()) jp["name"] = t->inputs[p].name;
            jp["elements"] = json::array();
            for (std::size_t e = 0; e < b.inputs[p].width; ++e) {
                const ElementSignal *s = t ? t->input(p, e) : nullptr;
                const std::string where = "in " + std::to_string(p) + "[" + std::to_string(e) + "]";
                // The width may exceed the signals wired so far; such an element gets an empty
                // source instead of a read past the end.
                const std::string from = e < b.inputs[p].signals.size() ? source(b.inputs[p].signals[e]) : "";
                if (s) {
                    rows.row({where, s->name, s->unit.empty() ? "-" : s->unit, "<- " + from + "  " + with_range(*s)});
                    json je = element_json(*s, true);
                    je["index"] = e;
                    je["source"] = from;
                    jp["elements"].push_back(je);
                } else {
                    // Empty name and unit cells keep the arrow in the same column as in declared
                    // rows.
                    rows.row({where, "", "", "<- " + from});
                    jp["elements"].push_back({{"index", e}, {"source", from}});
                }
            }
            jb["inputs"].push_back(jp);
        }
        for (std::size_t p = 0; p < b.outputs_.size(); ++p) {
            json jp = {{"port", p}, {"width", b.outputs_[p].size()}};
            if (t && p < t->outputs.size()) jp["name"] = t->outputs[p].name;
            jp["elements"] = json::array();
            for (std::size_t e = 0; e < b.outputs_[p].size(); ++e) {
                const std::string column = b.name() + "." + std::to_string(p) + "[" + std::to_string(e) + "]";
                const ElementSignal *s = t ? t->output(p, e) : nullptr;
                // An output declared with any width has no element names, but at width 1 the port
                // name identifies its one element. Port "y" of block "g" gives "g.y" at width 1
                // and no name at width 2.
                std::string name;
                if (s) name = b.name() + "." + s->name;
                else if (t && p < t->outputs.size() && !t->outputs[p].sized && b.outputs_[p].size() == 1)
                    name = b.name() + "." + t->outputs[p].name;
                // "-" marks a declared element without a unit, a blank one that is not declared.
                rows.row({column, name, s ? (s->unit.empty() ? "-" : s->unit) : "", s ? s->meaning : ""});
                json je = {{"index", e}, {"column", column}};
                if (!name.empty()) je["name"] = name;
                if (s) {
                    je["unit"] = s->unit;
                    je["meaning"] = s->meaning;
                }
                jp["elements"].push_back(je);
            }
            jb["outputs"].push_back(jp);
        }
        if (!as_json) rows.print(out, "  ");
        blocks.push_back(jb);
    }
    if (as_json) out << json{{"model", model_path}, {"blocks", blocks}}.dump(1) << "\n";
}

} // namespace kv
