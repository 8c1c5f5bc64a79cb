/*
 * Reads numbers and strings from a block's dialog parameters, either directly or from a field of a
 * structure parameter. Each reader first finds the array, then hands it to a shared check of its
 * class, with a label that names the source in error messages. A failure sets the block's error
 * status and comes back as null or false, so callers need only stop. Numbers are returned as
 * pointers into the parameter's own data, while strings are copied into the caller's buffer.
 */
#include "dialog_parameters.h"

#include <string>

#include "block_messages.h"
#include "effectiveness.h"

namespace {

// The index is printed as passed, so param 0 reads "dialog parameter 0".
std::string param_label(int param) { return "dialog parameter " + std::to_string(param); }

// The closing comma lets the caller's text run on, as in: dialog parameter 0, field "alfa1", must
// be a number.
std::string field_label(int param, const char *field)
{
    return param_label(param) + ", field \"" + field + "\",";
}

const mxArray *structure_parameter(SimStruct *S, int param, const char *field)
{
    const mxArray *p = ssGetSFcnParam(S, param);
    if (!p) {
        set_block_error(S, param_label(param) + " is missing");
        return nullptr;
    }
    if (!mxIsStruct(p)) {
        set_block_error(S, param_label(param) + " must be a structure with the field \"" + field +
                               "\", not a " + mxGetClassName(p) + " value");
        return nullptr;
    }
    // Index 0 takes the field from the first element when the parameter is a structure array.
    const mxArray *f = mxGetField(p, 0, field);
    if (!f) {
        set_block_error(S, param_label(param) + " has no field \"" + field + "\"");
        return nullptr;
    }
    return f;
}

// Only the presence of a first element is checked: a longer array is accepted, and the pointer
// refers to its start.
const double *first_number(SimStruct *S, const mxArray *a, const std::string &label)
{
    // An empty array ([] in a model file) is of the numeric class but holds
    // no element to read: said as such, before the class is looked at.
    if (mxIsDouble(a) && mxIsEmpty(a)) {
        set_block_error(S, label + " is an empty array ([]); a number is needed");
        return nullptr;
    }
    const double *pr = mxGetPr(a);
    if (!pr) {
        set_block_error(S, label + " must be a number, not a " + mxGetClassName(a) + " value");
        return nullptr;
    }
    return pr;
}

bool copy_string(SimStruct *S, const mxArray *a, const std::string &label, char *buf, std::size_t n)
{
    if (!mxIsChar(a)) {
        set_block_error(S, label + " must be a string, not a " + mxGetClassName(a) + " value");
        return false;
    }
    mxGetString(a, buf, n); // a longer string is cut to n - 1 characters
    return true;
}

} // namespace

const double *struct_field_number(SimStruct *S, int param, const char *field)
{
    const mxArray *f = structure_parameter(S, param, field);
    return f ? first_number(S, f, field_label(param, field)) : nullptr;
}

bool struct_field_string(SimStruct *S, int param, const char *field, char *buf, std::size_t n)
{
    const mxArray *f = structure_parameter(S, param, field);
    return f && copy_string(S, f, field_label(param, field), buf, n);
}

const double *param_number(SimStruct *S, int param)
{
    const mxArray *p = ssGetSFcnParam(S, param);
    if (!p) {
        set_block_error(S, param_label(param) + " is missing");
        return nullptr;
    }
    return first_number(S, p, param_label(param));
}

// Stops at the first field that fails, so one error is reported. With three fields and a bad
// second one, the first reference is already set and the other two keep their old values.
bool struct_field_numbers(SimStruct *S, int param, const NumberField *fields, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const double *value = struct_field_number(S, param, fields[i].name);
        if (!value) return false;
        *fields[i].reference = value;
    }
    return true;
}

// The name is checked after the copy, so on an unknown type buf still holds the rejected text,
// which the message quotes.
bool exchanger_type_field(SimStruct *S, int param, const char *field, char *buf, std::size_t n)
{
    if (!struct_field_string(S, param, field, buf, n)) return false;
    if (is_known_exchanger_type(buf)) return true;
    set_block_error(S, param_label(param) + ", field \"" + field + "\": unknown exchanger type \"" + buf +
                           "\"; the known types are " + known_exchanger_types());
    return false;
}

bool param_string(SimStruct *S, int param, char *buf, std::size_t n)
{
    const mxArray *p = ssGetSFcnParam(S, param);
    if (!p) {
        set_block_error(S, param_label(param) + " is missing");
        return false;
    }
    return copy_string(S, p, param_label(param), buf, n);
}
