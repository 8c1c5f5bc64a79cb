// The host's MATLAB-style arrays: dialog parameters built from the model
// file and read by plug-ins through the mx* functions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv_sfun_abi.h"
#include "matrix.h"

struct mxArray_tag {
    std::uint32_t tag;                          // never KV_REGISTRATION_MAGIC
    mxClassID cls = mxDOUBLE_CLASS;
    std::size_t m = 0, n = 0;                   // rows, columns
    std::vector<double> data;                   // double: column-major
    std::string chars;                          // char: the string
    std::vector<std::string> field_names;       // struct
    std::vector<std::unique_ptr<mxArray>> values; // struct: element-major, field-minor
};

namespace kv {

using MxPtr = std::unique_ptr<mxArray>;

MxPtr mx_double(std::vector<double> values, std::size_t m, std::size_t n);
MxPtr mx_scalar(double v);
MxPtr mx_string(const std::string &s);
MxPtr mx_struct(std::vector<std::string> fields, std::size_t elements);

// Builds a dialog parameter from a model-file value: a number or an array of
// numbers (a row), an array of equal-length number arrays (a matrix, one
// inner array per row), a string, an object (a 1x1 structure), an array of
// objects (a 1xN structure). Throws std::invalid_argument naming the path of
// the offending value inside `where`.
MxPtr mx_from_json(const nlohmann::ordered_json &value, const std::string &where);

// The table of mx operations handed to plug-ins.
const kvMxOps *mx_ops();

} // namespace kv
