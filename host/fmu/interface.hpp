// The interface a model shows as an FMU: the "fmu" section of the model
// file, checked against the configured diagram.
//
//   "fmu": {
//     "inputs":     [{"name": "opening", "signal": "opening.0[0]", "unit": "1",
//                     "description": "valve opening"}],
//     "outputs":    [{"name": "p_evap", "signal": "suction.0[0]", "unit": "Pa"}],
//     "parameters": [{"name": "C_eev", "block": "valve", "parameter": 0,
//                     "field": "C_eev", "unit": "m2"},
//                    {"name": "p_start", "block": "suction", "field": "initial"}]
//   }
//
// An input is one element of the output of a constant, step or timeseries
// block: the importer sets that element instead of the block (its start
// value is the block's value at the start time). An output is one element
// of any block's output. A parameter is one number in a block's
// description: a plug-in's dialog parameter ("parameter": index, then
// "field" of a structure and "element" of a list as they apply) or a
// built-in's key ("field": "initial", "time", ..., and "element"); the
// importer may set it before the run is initialised. Every variable is a
// scalar with a name unique in the FMU, an optional unit and description.
// A signal may be named as the block declares it ("valve.mass_flow"); its
// declared unit is then the variable's unit unless "unit" is given, and a
// different "unit" is refused. An input's range ("min", "max", both ends
// included) is the one given, or else the narrowest range that the block
// inputs it feeds declare; its start value must lie in it.
//
// Without the section the outputs are the recorded signals, named as their
// columns (with the units and meanings their blocks declare), and there are
// no inputs or parameters.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "diagram.hpp"
#include "model.hpp"

namespace kv {

struct FmuVariable {
    enum class Kind { Input, Output, Parameter };
    Kind kind = Kind::Output;
    std::string name, unit, description;
    double start = 0.0; // inputs and parameters: the value in the model
    // Inputs: the values fmi2SetReal accepts (both ends included).
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();

    // Inputs and outputs: the element of a block's output.
    std::string block;
    std::size_t port = 0, element = 0;
    // Parameters: where the number sits in the block's description.
    std::size_t block_index = 0;
    json::json_pointer location;
};

struct FmuInterface {
    std::vector<FmuVariable> variables; // inputs, then outputs, then parameters
};

// Reads and checks the model's FMU section against `diagram` (configured
// from `model`). Throws ModelError naming the entry and what is wrong.
FmuInterface fmu_interface(const Model &model, const Diagram &diagram);

// `model` with the parameters' values written into its block descriptions.
void set_parameter(Model &model, const FmuVariable &parameter, double value);

} // namespace kv
