/*
 * Turns the "fmu" section of a model into a checked list of FMU variables, and writes a
 * parameter's value back into the model. fmu_interface walks the inputs, then the outputs, then
 * the parameters. Each entry passes through read_common, then is tied to a diagram signal or to a
 * number in a block's description. The code relies on fail not returning: the lines after a check
 * use the value as if it had passed. A parameter keeps a block index and a JSON pointer, which
 * set_parameter later follows. Without the section, the recorded signals become the outputs.
 */
#include "fmu/interface.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "error.hpp"
#include "json_checks.hpp"
#include "signal_table.hpp"
#include "fmu/package.hpp"

namespace kv {

namespace {

// Joins the quoted keys with commas for an error message, or gives "none" for an empty object, so
// the message never ends in an empty list.
std::string keys_of(const json &obj)
{
    std::string out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out += (out.empty() ? "" : ", ") + in_quotes(it.key());
    return out.empty() ? "none" : out;
}

// An optional key that is absent gives "", the same as a key that holds an empty string. A caller
// that must refuse empty text has to test for it, as read_common does for the name.
std::string text(const json &entry, const char *key, const std::string &where, bool required)
{
    auto it = entry.find(key);
    if (it == entry.end()) {
        if (required) fail(where, std::string("needs \"") + key + "\"");
        return "";
    }
    if (!it->is_string()) fail(where + "." + key, "must be a string");
    return it->get<std::string>();
}

// The key must be present, because at() throws a plain JSON error without `where`; callers test
// contains() first.
std::size_t index_of(const json &entry, const char *key, const std::string &where)
{
    const json &v = entry.at(key);
    // A JSON value can hold a non-negative integer in signed form too, so that form is accepted
    // when it is 0 or more. A number stored as floating point, such as 2.0, is refused, as is -1.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<long long>() >= 0))
        fail(where + "." + key, "must be a whole number from 0");
    return v.get<std::size_t>();
}

// The one element a signal reference of an input or output names.
Signal one_signal(const Diagram &diagram, const std::string &ref, const std::string &where)
{
    const auto s = diagram.signals(ref, where);
    if (s.size() != 1)
        fail(where, "the signal " + in_quotes(ref) + " has " + std::to_string(s.size()) +
                        " elements; an FMU variable is one element (write \"block.port[element]\")");
    return s.front();
}

// Fills the fields that inputs, outputs and parameters share. `names` is carried over all three
// lists, so an input and a parameter cannot have the same name either. It runs before check_keys
// in each loop, so an entry that is not an object is refused here first.
void read_common(FmuVariable &v, const json &entry, const std::string &where, std::set<std::string> &names)
{
    if (!entry.is_object()) fail(where, "must be an object with \"name\"");
    v.name = text(entry, "name", where, true);
    if (v.name.empty()) fail(where + ".name", "must not be empty");
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 letters, would
    // be negative there and be refused as control characters.
    for (char c : v.name)
        if (static_cast<unsigned char>(c) < 0x20) fail(where + ".name", "must not hold control characters");
    if (!names.insert(v.name).second) fail(where + ".name", "the name " + in_quotes(v.name) + " is used twice");
    v.unit = text(entry, "unit", where, false);
    v.description = text(entry, "description", where, false);
    // Each text goes into modelDescription.xml as it stands.
    for (const auto &[key, value] : {std::pair<const char *, const std::string &>{"name", v.name}, {"unit", v.unit},
                                     {"description", v.description}})
        if (const std::string fault = xml_text_fault(value); !fault.empty())
            fail(where + "." + key, in_quotes(value) + " holds " + fault + ", which an FMU's modelDescription.xml cannot hold");
}

// Finds the number a parameter stands for by stepping into the block's description: first the
// dialog parameter (only for a block with "sfunction"), then "field", then "element". The number
// found becomes the start value, and the path to it becomes the location.
void read_parameter(FmuVariable &v, const json &entry, const std::string &where, const Model &model)
{
    const std::string block = text(entry, "block", where, true);
    std::size_t bi = 0;
    while (bi < model.blocks.size() && model.blocks[bi].name != block) ++bi;
    if (bi == model.blocks.size()) fail(where + ".block", "the model has no block " + in_quotes(block));
    const BlockSpec &found = model.blocks[bi];
    v.block = block;
    v.block_index = bi;

    const bool plugin = found.desc.contains("sfunction");
    // `at` and `value` move together: after each step the pointer, applied to found.desc, leads to
    // *value. With "parameter" 1, "field" "gain" and "element" 2 the pointer ends as
    // /parameters/1/gain/2. A step added to one must be added to the other, or set_parameter would
    // write to a different place than the start value came from.
    json::json_pointer at;
    const json *value = &found.desc;
    std::string what = "block " + in_quotes(block);
    if (plugin) {
        if (!entry.contains("parameter")) fail(where, "needs \"parameter\", the index of a dialog parameter of block " + in_quotes(block));
        const std::size_t k = index_of(entry, "parameter", where);
        // Being static and a const json like the other branch, it lets the conditional below yield
        // a reference, not a copy. `value` may therefore point into the block's own description
        // after this scope ends.
        static const json none = json::array();
        const json &ps = found.desc.contains("parameters") ? found.desc["parameters"] : none;
        if (k >= ps.size())
            fail(where + ".parameter", "block " + in_quotes(block) + " has " + std::to_string(ps.size()) +
                                           " dialog parameters (0 to " + std::to_string(ps.size() ? ps.size() - 1 : 0) + ")");
        at = at / "parameters" / k;
        value = &ps[k];
        what = "dialog parameter " + std::to_string(k) + " of block " + in_quotes(block);
    } else if (entry.contains("parameter")) {
        fail(where + ".parameter", "block " + in_quotes(block) + " is a built-in block; name its key with \"field\"");
    }
    if (entry.contains("field")) {
        const std::string field = text(entry, "field", where, true);
        // In a built-in block "type" and "inputs" cannot be chosen as parameters. In a dialog
        // parameter of a plugin block they are ordinary field names.
        if (!value->is_object() || (!plugin && (field == "type" || field == "inputs")) || !value->contains(field))
            fail(where + ".field", what + " has no field " + in_quotes(field) +
                                       (value->is_object() ? " (its fields: " + keys_of(*value) + ")" : " (it is not a structure)"));
        at = at / field;
        value = &(*value)[field];
        what += ", field " + in_quotes(field);
    } else if (!plugin) {
        fail(where, "needs \"field\", the key of block " + in_quotes(block) + " that holds the number");
    }
    if (entry.contains("element")) {
        const std::size_t e = index_of(entry, "element", where);
        if (!value->is_array() || e >= value->size())
            fail(where + ".element", what + (value->is_array() ? " has " + std::to_string(value->size()) + " elements" : " is not a list"));
        at = at / e;
        value = &(*value)[e];
        what += ", element " + std::to_string(e);
    }
    // Reached by every path, so a plugin parameter that is itself a number needs neither "field"
    // nor "element". A list left without "element" stops here with a hint.
    if (!value->is_number()) fail(where, what + " is not a number" + (value->is_array() ? " (give \"element\")" : ""));
    v.start = value->get<double>();
    v.location = at;
}

// The unit a block declares for the element `s`, or "".
std::string declared_unit(const Signal &s)
{
    const SignalTable *t = s.block->declared.get();
    const ElementSignal *e = t ? t->output(s.port, s.element) : nullptr;
    return e ? e->unit : "";
}

// The variable's unit: the one given, or the declared one; a given unit
// that differs from a declared one is refused.
void settle_unit(FmuVariable &v, const std::string &declared, const std::string &what, const std::string &where)
{
    // With no declared unit there is nothing to compare, and the given unit stands, even if it is
    // "".
    if (declared.empty()) return;
    if (v.unit.empty()) v.unit = declared;
    else if (v.unit != declared)
        fail(where + ".unit", "the unit " + in_quotes(v.unit) + " differs from " + in_quotes(declared) + ", the unit of " + what +
                                  "; give " + in_quotes(declared) + " or leave \"unit\" out");
}

// The range of an input: "min" and "max" as given, or the narrowest of the
// block inputs the signal feeds (whose units must then agree with it).
void settle_input_range(FmuVariable &v, const json &entry, const Signal &s, const Diagram &diagram, const std::string &where)
{
    std::string consumers_unit, consumer;
    for (const auto &b : diagram.blocks()) {
        const SignalTable *t = b->declared.get();
        if (!t) continue;
        for (std::size_t p = 0; p < b->inputs.size(); ++p)
            for (std::size_t k = 0; k < b->inputs[p].signals.size(); ++k) {
                // Compares addresses, not numbers: a block input is fed by this signal when it
                // points at the same stored value. Two signals that happen to hold equal values
                // are not confused.
                if (b->inputs[p].signals[k] != s.value()) continue;
                const ElementSignal *e = t->input(p, k);
                if (!e) continue;
                // Each consumer can only narrow the range. If one declares 0 to 10 and another -5
                // to 5, at most 0 to 5 remains.
                v.min = std::max(v.min, e->min);
                v.max = std::min(v.max, e->max);
                if (consumers_unit.empty() && !e->unit.empty()) {
                    consumers_unit = e->unit;
                    consumer = "input " + std::to_string(p) + "[" + std::to_string(k) + "] (" + e->name + ") of " + b->label();
                }
            }
    }
    settle_unit(v, consumers_unit, consumer, where);
    // A given bound replaces the one gathered above and may be wider. With 0 to 5 gathered and
    // "max" 8 given, the range is 0 to 8; the bound not given stays.
    for (auto [key, dst] : {std::pair<const char *, double *>{"min", &v.min}, {"max", &v.max}}) {
        auto it = entry.find(key);
        if (it == entry.end()) continue;
        if (!it->is_number() || !std::isfinite(it->get<double>())) fail(where + "." + key, "must be a finite number");
        *dst = it->get<double>();
    }
    // Written as a negated comparison so that a NaN bound fails too. Equal bounds pass, which
    // leaves a single allowed value. The start test below has the same form for the same reason.
    if (!(v.min <= v.max))
        fail(where, "the range of the input " + in_quotes(v.name) + " is empty (min " + format_number(v.min) + ", max " +
                        format_number(v.max) + ")");
    if (!(v.start >= v.min && v.start <= v.max))
        fail(where, "the input " + in_quotes(v.name) + " starts at " + format_number(v.start) + ", outside its range " +
                        format_number(v.min) + " to " + format_number(v.max) + (entry.contains("min") || entry.contains("max") ? "" :
                        " (the range its blocks declare; give \"min\" and \"max\" to set another)"));
}

} // namespace

// Expects a diagram built from the same model, since signals are looked up in the diagram and
// parameters in model.blocks. The first entry that breaks a rule ends the work through fail, so no
// partial list is returned.
FmuInterface fmu_interface(const Model &model, const Diagram &diagram)
{
    FmuInterface out;
    std::set<std::string> names;
    if (!model.fmu) {
        for (const Signal &s : diagram.recorded(model)) {
            FmuVariable v;
            v.kind = FmuVariable::Kind::Output;
            v.name = s.column;
            v.block = s.block->name();
            v.port = s.port;
            v.element = s.element;
            // the unit and meaning its block declares, if it does
            const SignalTable *t = s.block->declared.get();
            if (const ElementSignal *e = t ? t->output(s.port, s.element) : nullptr) {
                v.unit = e->unit;
                v.description = e->meaning;
            }
            out.variables.push_back(v);
        }
        return out;
    }
    const std::string where = model.path + ": fmu";
    const json &sec = *model.fmu;
    if (!sec.is_object()) fail(where, "must be an object with \"inputs\", \"outputs\" and \"parameters\"");
    check_keys(sec, where, {"inputs", "outputs", "parameters"});
    // A missing list counts as empty, so its loop below does nothing. The result is a copy in both
    // cases.
    auto list = [&](const char *key) {
        auto it = sec.find(key);
        if (it == sec.end()) return json::array();
        if (!it->is_array()) fail(where + "." + key, "must be a list of variables");
        return *it;
    };

    const json inputs = list("inputs"), outputs = list("outputs"), parameters = list("parameters");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string at = where + ".inputs[" + std::to_string(i) + "]";
        FmuVariable v;
        v.kind = FmuVariable::Kind::Input;
        read_common(v, inputs[i], at, names);
        check_keys(inputs[i], at, {"name", "signal", "unit", "description", "min", "max"});
        const Signal s = one_signal(diagram, text(inputs[i], "signal", at, true), at + ".signal");
        const BlockKind kind = s.block->kind();
        if (kind != BlockKind::Constant && kind != BlockKind::Step && kind != BlockKind::Timeseries)
            fail(at + ".signal", "an input sets the output of a constant, step or timeseries block; " + s.block->label() +
                                     " is none of these");
        // At this point out.variables holds inputs only, so this refuses two inputs that set the
        // same element. An output may still name a signal that is also an input.
        for (const auto &u : out.variables)
            if (u.block == s.block->name() && u.port == s.port && u.element == s.element)
                fail(at + ".signal", "the signal " + in_quotes(s.column) + " is already the input " + in_quotes(u.name));
        v.block = s.block->name();
        v.port = s.port;
        v.element = s.element;
        // Must come before the value is read, and the start value must be set before
        // settle_input_range, which checks it against the range.
        s.block->outputs(); // the built-in's value at the start time (its clock is there)
        v.start = *s.value();
        settle_input_range(v, inputs[i], s, diagram, at);
        out.variables.push_back(v);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string at = where + ".outputs[" + std::to_string(i) + "]";
        FmuVariable v;
        v.kind = FmuVariable::Kind::Output;
        read_common(v, outputs[i], at, names);
        check_keys(outputs[i], at, {"name", "signal", "unit", "description"});
        const Signal s = one_signal(diagram, text(outputs[i], "signal", at, true), at + ".signal");
        v.block = s.block->name();
        v.port = s.port;
        v.element = s.element;
        // An output takes on the declared unit when none is given, but its description stays as
        // written in the entry, unlike in the case without a section.
        settle_unit(v, declared_unit(s), "output " + s.column + " of " + s.block->label(), at);
        out.variables.push_back(v);
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const std::string at = where + ".parameters[" + std::to_string(i) + "]";
        FmuVariable v;
        v.kind = FmuVariable::Kind::Parameter;
        read_common(v, parameters[i], at, names);
        check_keys(parameters[i], at, {"name", "block", "parameter", "field", "element", "unit", "description"});
        read_parameter(v, parameters[i], at, model);
        out.variables.push_back(v);
    }
    return out;
}

// Needs a variable filled by read_parameter, and a model with the same block order and description
// layout. An empty location would mean the whole description, which the value would replace. Both
// at() calls throw when the index or path does not exist, so nothing is created by mistake. The
// number is stored as a double even where the model had an integer, and only the description
// changes, not a diagram.
void set_parameter(Model &model, const FmuVariable &parameter, double value)
{
    model.blocks.at(parameter.block_index).desc.at(parameter.location) = value;
}

} // namespace kv
