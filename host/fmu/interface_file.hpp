// The FMU interface as the packer leaves it in the FMU, so that the FMU's
// library instantiates without building the model's diagram (loading every
// plug-in) only to find its variables again:
//
//   resources/interface.json
//   {"guid": "{...}",                      the GUID of the model it was made from
//    "variables": [                        in value-reference order
//      {"kind": "input", "name": "opening", "unit": "1", "description": "...",
//       "start": 0.5, "min": 0, "max": 1, "block": "opening", "port": 0, "element": 0},
//      {"kind": "output", "name": "p_evap", "unit": "Pa", "block": "compressor", "port": 0, "element": 0},
//      {"kind": "parameter", "name": "C_eev", "unit": "m2", "start": 3e-07,
//       "block": "valve", "block_index": 3, "location": "/parameters/0/C_eev"}]}
//
// A range end that is infinite is left out. Numbers are written so that
// they read back as the same doubles. The file is not part of the GUID's
// hash (resources_guid leaves it out): it carries the GUID instead, and a
// file made for another model is refused.
#pragma once

#include <string>

#include "fmu/interface.hpp"

namespace kv {

// The text of the interface file of `iface`, for the model of GUID `guid`.
std::string interface_file_text(const FmuInterface &iface, const std::string &guid);

// Reads the interface file at `path` for the model of GUID `guid`. Throws
// ModelError naming the file and the entry: a malformed file, another
// model's file.
FmuInterface read_interface_file(const std::string &path, const std::string &guid);

} // namespace kv
