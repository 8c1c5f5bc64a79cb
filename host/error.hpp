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

std::string in_quotes(const std::string &s);
// A number as messages show it: up to 9 significant digits ("%.9g").
std::string format_number(double v);

} // namespace kv
