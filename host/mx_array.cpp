/*
 * Builds MATLAB-style arrays from JSON values and provides the C functions that read them.
 * mx_from_json starts a recursion in which from_json picks the array kind by the value's shape and
 * struct_from_objects calls it again for each field. A structure owns its field values, so
 * destroying the outermost array frees the whole tree and ends the life of the pointers handed out
 * by the accessors. The accessors check the tag and class first and answer a wrong argument with a
 * neutral value instead of throwing. mx_ops collects the accessors that plug-ins get as function
 * pointers.
 */
#include "mx_array.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {
// Every builder below must store this, or valid() refuses the array and the accessors treat it as
// missing.
constexpr std::uint32_t MX_TAG = 0x4D584152u; // "MXAR"
}

namespace kv {

// The values must already be in column-major order and number m * n; neither is checked. The
// matrix with rows 1 2 and 3 4 is passed as {1, 3, 2, 4}.
MxPtr mx_double(std::vector<double> values, std::size_t m, std::size_t n)
{
    auto a = std::make_unique<mxArray>();
    a->tag = MX_TAG;
    a->cls = mxDOUBLE_CLASS;
    a->m = m;
    a->n = n;
    a->data = std::move(values);
    return a;
}

MxPtr mx_scalar(double v) { return mx_double({v}, 1, 1); }

// The length counts bytes: "abc" is 1x3, and an empty string is 0x0.
MxPtr mx_string(const std::string &s)
{
    auto a = std::make_unique<mxArray>();
    a->tag = MX_TAG;
    a->cls = mxCHAR_CLASS;
    a->m = s.empty() ? 0 : 1;
    a->n = s.size();
    a->chars = s;
    return a;
}

MxPtr mx_struct(std::vector<std::string> fields, std::size_t elements)
{
    auto a = std::make_unique<mxArray>();
    a->tag = MX_TAG;
    a->cls = mxSTRUCT_CLASS;
    a->m = 1;
    a->n = elements;
    // The slots start as null pointers for the caller to fill. They are sized before the move
    // below, which leaves `fields` without its names.
    a->values.resize(fields.size() * elements);
    a->field_names = std::move(fields);
    return a;
}

namespace {

using json = nlohmann::ordered_json;

// Being noreturn lets from_json end in a call to it without a return statement.
[[noreturn]] void bad(const std::string &where, const std::string &what)
{
    throw std::invalid_argument(where + ": " + what);
}

// Deeper parameters are refused; the model reader refuses deeper documents
// anyway, this guards values built by other callers.
constexpr int MAX_PARAMETER_NESTING = 100;

MxPtr from_json(const json &v, const std::string &where, int depth);

// Booleans count as numbers, true as 1 and false as 0, so [true, 2] is a row of two doubles.
bool is_number(const json &v) { return v.is_number() || v.is_boolean(); }
double number(const json &v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }

// Needs at least one object, because the first fixes the field names and their order. Later
// elements may list the same fields in another order, since they are looked up by name.
MxPtr struct_from_objects(const std::vector<const json *> &objects, const std::string &where, int depth)
{
    std::vector<std::string> fields;
    for (auto it = objects[0]->begin(); it != objects[0]->end(); ++it) fields.push_back(it.key());
    auto s = mx_struct(fields, objects.size());
    for (std::size_t e = 0; e < objects.size(); ++e) {
        const json &o = *objects[e];
        const std::string at = objects.size() > 1 ? where + "[" + std::to_string(e) + "]" : where;
        // Equal counts plus finding each name below prove that the field sets are the same; the
        // lookup alone would miss extra fields.
        if (o.size() != fields.size()) bad(at, "every element of a structure array needs the same fields");
        for (std::size_t f = 0; f < fields.size(); ++f) {
            auto it = o.find(fields[f]);
            if (it == o.end()) bad(at, "has no field \"" + fields[f] + "\" (every element needs the same fields)");
            // With two fields, field 0 of element 1 lands in slot 1 * 2 + 0 = 2. Only this step
            // increases the depth, so the limit counts nested structures.
            s->values[e * fields.size() + f] = from_json(*it, at + "." + fields[f], depth + 1);
        }
    }
    return s;
}

MxPtr from_json(const json &v, const std::string &where, int depth)
{
    if (depth > MAX_PARAMETER_NESTING)
        bad(where, "the value is nested more than " + std::to_string(MAX_PARAMETER_NESTING) + " levels deep");
    if (is_number(v)) return mx_scalar(number(v));
    if (v.is_string()) return mx_string(v.get<std::string>());
    if (v.is_object()) return struct_from_objects({&v}, where, depth);
    if (v.is_null()) bad(where, "null is no parameter value (use a number, a string, an array or an object)");
    // an array
    if (v.empty()) return mx_double({}, 0, 0);
    // The empty array has to be dealt with before this point, because all_of is true for an empty
    // range.
    if (std::all_of(v.begin(), v.end(), is_number)) {
        std::vector<double> row;
        for (const auto &x : v) row.push_back(number(x));
        // Taken before the call, since the order in which arguments are evaluated is not fixed and
        // a moved-from row could report another size.
        const std::size_t n = row.size();
        return mx_double(std::move(row), 1, n);
    }
    if (std::all_of(v.begin(), v.end(), [](const json &x) { return x.is_object(); })) {
        std::vector<const json *> objects;
        for (const auto &x : v) objects.push_back(&x);
        return struct_from_objects(objects, where, depth);
    }
    if (std::all_of(v.begin(), v.end(), [](const json &x) { return x.is_array(); })) {
        // The first row sets the column count. [[], []] passes as a 2x0 matrix without data.
        const std::size_t m = v.size(), n = v[0].size();
        std::vector<double> data(m * n);
        for (std::size_t i = 0; i < m; ++i) {
            const json &row = v[i];
            if (row.size() != n) bad(where, "every row of a matrix needs the same number of columns");
            for (std::size_t j = 0; j < n; ++j) {
                if (!is_number(row[j])) bad(where + "[" + std::to_string(i) + "][" + std::to_string(j) + "]", "a matrix holds numbers only");
                // Rows in the file become columns in memory: for [[1,2,3],[4,5,6]] the 6 has i =
                // 1, j = 2 and goes to 2 * 2 + 1 = 5, giving {1,4,2,5,3,6}.
                data[j * m + i] = number(row[j]);
            }
        }
        return mx_double(std::move(data), m, n);
    }
    // Reached by mixed arrays such as [1, "a"].
    bad(where, "an array must hold only numbers, only number arrays (a matrix) or only objects (a structure array)");
}

} // namespace

MxPtr mx_from_json(const json &v, const std::string &where) { return from_json(v, where, 0); }

} // namespace kv

// The mx* functions, for the host's own use; plug-ins reach the same code
// through the operation table.
extern "C" {

static bool valid(const mxArray *a) { return a && a->tag == MX_TAG; }

// The index counts elements from 0. The result still belongs to the structure and must not be
// freed; null means a wrong argument or an unknown field.
mxArray *mxGetField(const mxArray *a, mwIndex index, const char *name)
{
    if (!valid(a) || a->cls != mxSTRUCT_CLASS || !name || index >= a->n) return nullptr;
    for (std::size_t f = 0; f < a->field_names.size(); ++f)
        if (a->field_names[f] == name) return a->values[index * a->field_names.size() + f].get();
    return nullptr;
}

// The const is cast away to match the signature, so writing through the pointer changes the stored
// parameter. An empty array gives null.
double *mxGetPr(const mxArray *a)
{
    if (!valid(a) || a->cls != mxDOUBLE_CLASS) return nullptr;
    return a->data.empty() ? nullptr : const_cast<double *>(a->data.data());
}

// Returns 0 on success and 1 on failure or truncation: "valve" with buflen 4 leaves "val" and
// returns 1. The buffer is terminated before the type check, so it holds an empty string if that
// check fails.
int mxGetString(const mxArray *a, char *buf, mwSize buflen)
{
    if (!buf || buflen == 0) return 1;
    buf[0] = '\0';
    if (!valid(a) || a->cls != mxCHAR_CLASS) return 1;
    const std::size_t n = std::min<std::size_t>(a->chars.size(), buflen - 1);
    std::memcpy(buf, a->chars.data(), n);
    buf[n] = '\0';
    return n < a->chars.size() ? 1 : 0;
}

mwSize mxGetNumberOfElements(const mxArray *a) { return valid(a) ? a->m * a->n : 0; }
mwSize mxGetM(const mxArray *a) { return valid(a) ? a->m : 0; }
mwSize mxGetN(const mxArray *a) { return valid(a) ? a->n : 0; }
// The type tests below build on this, so for a null pointer or a foreign tag they answer false.
mxClassID mxGetClassID(const mxArray *a) { return valid(a) ? a->cls : mxUNKNOWN_CLASS; }

const char *mxGetClassName(const mxArray *a)
{
    switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: return "double";
    case mxCHAR_CLASS: return "char";
    case mxSTRUCT_CLASS: return "struct";
    default: return "unknown";
    }
}

boolean_T mxIsDouble(const mxArray *a) { return mxGetClassID(a) == mxDOUBLE_CLASS; }
boolean_T mxIsNumeric(const mxArray *a) { return mxGetClassID(a) == mxDOUBLE_CLASS; }
boolean_T mxIsChar(const mxArray *a) { return mxGetClassID(a) == mxCHAR_CLASS; }
boolean_T mxIsStruct(const mxArray *a) { return mxGetClassID(a) == mxSTRUCT_CLASS; }
// Also true for an invalid array, whose element count is 0.
boolean_T mxIsEmpty(const mxArray *a) { return mxGetNumberOfElements(a) == 0; }

// Returns 0.0 for an empty or non-double array too, so the result cannot tell these from a stored
// zero.
double mxGetScalar(const mxArray *a)
{
    const double *pr = mxGetPr(a);
    return pr ? pr[0] : 0.0;
}

int mxGetNumberOfFields(const mxArray *a)
{
    return valid(a) && a->cls == mxSTRUCT_CLASS ? static_cast<int>(a->field_names.size()) : 0;
}

const char *mxGetFieldNameByNumber(const mxArray *a, int n)
{
    if (!valid(a) || a->cls != mxSTRUCT_CLASS || n < 0 || n >= static_cast<int>(a->field_names.size()))
        return nullptr;
    return a->field_names[n].c_str();
}

// The position found here can be passed to mxGetFieldNameByNumber; -1 means not found.
int mxGetFieldNumber(const mxArray *a, const char *name)
{
    if (!valid(a) || a->cls != mxSTRUCT_CLASS || !name) return -1;
    for (std::size_t f = 0; f < a->field_names.size(); ++f)
        if (a->field_names[f] == name) return static_cast<int>(f);
    return -1;
}

} // extern "C"

namespace kv {

const kvMxOps *mx_ops()
{
    // Initialised by position, so the order must follow the members of kvMxOps. The table is
    // static and its address stays valid after the call.
    static const kvMxOps ops = {
        mxGetField, mxGetPr, mxGetString, mxGetNumberOfElements, mxGetM, mxGetN,
        mxGetClassID, mxGetNumberOfFields, mxGetFieldNameByNumber, mxGetFieldNumber,
    };
    return &ops;
}

} // namespace kv
