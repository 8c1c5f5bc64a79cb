// Checked reading of dialog parameters. Each reader returns the value (or
// true); when the parameter or field is missing or of the wrong kind it sets
// the block's error status with a sentence naming the parameter index and the
// field, and returns nullptr (or false). No caller reads through a missing
// field.
#pragma once

#include <cstddef>

#include "simstruc.h"

#include "property_function.h"


// First element of numeric field `field` of structure parameter `param`.
const double *struct_field_number(SimStruct *S, int param, const char *field);
// String field `field` of structure parameter `param`, copied into buf.
bool struct_field_string(SimStruct *S, int param, const char *field, char *buf, std::size_t n);
// First element of numeric parameter `param`.
const double *param_number(SimStruct *S, int param);
// String parameter `param`, copied into buf.
bool param_string(SimStruct *S, int param, char *buf, std::size_t n);
