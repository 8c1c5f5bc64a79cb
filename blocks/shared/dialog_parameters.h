// Checked reading of dialog parameters. Each reader returns the value (or
// true); when the parameter or field is missing or of the wrong kind it sets
// the block's error status with a sentence naming the parameter index and the
// field, and returns nullptr (or false). No caller reads through a missing
// field.
#pragma once

#include <cstddef>

#include "simstruc.h"

// Fluid names and type names are copied into buffers of this size: at most
// NAME_BUFFER_SIZE - 1 characters are kept.
enum { NAME_BUFFER_SIZE = 100 };

// First element of numeric field `field` of structure parameter `param`.
const double *struct_field_number(SimStruct *S, int param, const char *field);
// String field `field` of structure parameter `param`, copied into buf.
bool struct_field_string(SimStruct *S, int param, const char *field, char *buf, std::size_t n);
// First element of numeric parameter `param`.
const double *param_number(SimStruct *S, int param);
// String parameter `param`, copied into buf.
bool param_string(SimStruct *S, int param, char *buf, std::size_t n);
