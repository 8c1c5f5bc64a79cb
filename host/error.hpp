// Errors the host reports to the user: one sentence that names the file,
// block, port, element or parameter concerned.
#pragma once

#include <stdexcept>
#include <string>

namespace kv {

// Something wrong with the model (file, wiring, parameters, plug-ins):
// found before or while the simulation is set up.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The simulation stopped while it ran (a block's error status, a solver
// failure). Rows recorded before it stay recorded.
class RunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text as a message may show it on one line: control characters (a
// newline, ESC, and the C1 controls of UTF-8) become escapes such as \n,
// \x1b or \u009b; everything else stays as it is.
std::string printable(const std::string &s);
// 's' in single quotes, made printable.
std::string in_quotes(const std::string &s);
// A number as messages show it: up to 9 significant digits ("%.9g").
std::string format_number(double v);

} // namespace kv
