// What a block's ports carry, element by element: a name, a unit and a
// one-line meaning, declared once beside the block.
//
// A plug-in's declarations sit in a small JSON file beside its library,
// <S-function>.signals.json (the build and the installation copy it from
// the block's folder); the built-in blocks declare theirs here. The same
// file is read by the Python tools and packed into FMUs, and the port
// tables of each block's README are generated from it.
//
//   {
//     "sfunction": "Throttle",
//     "inputs":  [ { "name": "inlet", "elements": [
//                    { "name": "opening", "unit": "1", "min": 0, "max": 1,
//                      "meaning": "valve opening, a factor on C_eev" }, ... ] } ],
//     "outputs": [ { "name": "flow", "elements": [
//                    { "name": "mass_flow", "unit": "kg/s",
//                      "meaning": "refrigerant mass flow through the valve" } ] } ]
//   }
//
// Ports are listed in order; a port without "elements" has a name only
// (its width is the block's own business). Names are identifiers; within a
// block's outputs every port and element name means one signal (a port of
// one element may share its name with that element). "min" and "max" give
// the physical range of an input element, both ends included.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv {

class Block;

struct ElementSignal {
    std::string name, unit, meaning;
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();
};

struct PortSignals {
    std::string name;
    bool sized = false; // the elements are declared (and so the width)
    std::vector<ElementSignal> elements;
};

// Elements first..end-1 of one port.
struct SignalRange {
    std::size_t port = 0, first = 0, end = 0;
    bool whole_port = false; // the name is the port's
};

struct SignalTable {
    std::string source; // the file, or "built-in <type>"
    std::vector<PortSignals> inputs, outputs;
    bool any_input_ports = false; // a built-in whose input ports its parameters choose (sum, product)

    // The output port or element of that name.
    std::optional<SignalRange> find_output(const std::string &name) const;
    // The declared element, or null.
    const ElementSignal *output(std::size_t port, std::size_t element) const;
    const ElementSignal *input(std::size_t port, std::size_t element) const;
};

// The file of declarations that sits beside a plug-in's library.
std::string signal_file_beside(const std::string &plugin_path, const std::string &sfunction);

// Reads and checks a declarations file of S-function `sfunction`; throws
// ModelError naming the file (and the line and column of bad JSON).
SignalTable read_signal_table(const std::string &path, const std::string &sfunction);
// The same from text, `path` naming it in messages.
SignalTable parse_signal_table(const std::string &text, const std::string &path, const std::string &sfunction);

// The declarations of a built-in block type (the sources, memory and the
// signal blocks), or null for another name.
std::shared_ptr<const SignalTable> builtin_signal_table(const std::string &type);

// Throws ModelError when the declared ports do not match the block as
// configured (a declarations file older or newer than its plug-in).
void check_declared_ports(const SignalTable &table, const Block &block);

// "condenser.subcooling [K]": a named column, or the indexed one
// ("valve.0[0]") where the element has no name.
std::string named_column(const Block &block, std::size_t port, std::size_t element);

} // namespace kv
