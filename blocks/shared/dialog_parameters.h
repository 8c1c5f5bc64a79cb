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

// One numeric field of a structure parameter, and where the reference to
// its first element goes.
struct NumberField {
    const char *name;
    const double **reference;
};
// Reads the fields of a table from structure parameter `param`, in order.
// False at the first field that is missing or not a number (the error is
// set, and the references from there on are left as they were).
bool struct_field_numbers(SimStruct *S, int param, const NumberField *fields, std::size_t count);
template <std::size_t N> bool struct_field_numbers(SimStruct *S, int param, const NumberField (&fields)[N])
{
    return struct_field_numbers(S, param, fields, N);
}

// String field `field` of structure parameter `param`, copied into buf,
// naming an exchanger type that the effectiveness relation knows; else the
// error status names the parameter, the field, the type and the known ones.
bool exchanger_type_field(SimStruct *S, int param, const char *field, char *buf, std::size_t n);
