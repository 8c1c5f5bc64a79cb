/*
 * Loads the property library, keeps its handle and entry point for the whole plug-in, and checks
 * fluid names against it. bind_property_function must succeed before a fluid is queried; the
 * checks test the shared function pointer and report an error when it is null. Failures reach the
 * host through the block's error status.
 */
#include "property_binding.h"

#include <cmath>
#include <cstring>
#include <string>

#include "block_messages.h"
#include "dialog_parameters.h"
#include "kv_dynload.h"

void *property_library = nullptr;
PropertyFunction property_function = nullptr;

namespace {

// The folder the host resolves the relative library path against, or NULL
// for the current folder (and always the current folder under a host that
// does not name one).
const char *library_base(SimStruct *S)
{
#if defined(KV_SFUN_ABI_H)
    // The hook itself may be null, so it is tested before the call.
    return S->ops->getLibraryBase ? S->ops->getLibraryBase(S) : nullptr;
#else
    (void)S;
    return nullptr;
#endif
}

} // namespace

bool bind_property_function(SimStruct *S)
{
    const char *base = library_base(S);
    kvLibrary lib = kvLoadLibraryIn(base, KV_PROPERTY_LIBRARY_PATH);
    property_library = (void *)lib;
    if (!lib) {
        char reason[512];
        kvLoaderError(reason, sizeof reason);
        // Clears a pointer left by an earlier binding, so that property_function_bound refuses
        // after a failed load.
        property_function = nullptr;
        // A null and an empty base are both reported as the current folder.
        const std::string folder = base && base[0] ? "folder '" + std::string(base) + "'" : "the current folder";
        set_block_error(S, "cannot load the property library \"" KV_PROPERTY_LIBRARY_PATH "\" (relative to " +
                               folder + "): " + std::string(reason));
        return false;
    }
    // A failed lookup stores null here, while property_library keeps the loaded handle.
    property_function = (PropertyFunction)kvGetProcAddress(lib, KV_PROPERTY_FUNCTION_NAME);
    if (!property_function) {
        set_block_error(S, "the property library \"" KV_PROPERTY_LIBRARY_PATH
                           "\" has no entry point \"" KV_PROPERTY_FUNCTION_NAME "\"");
        return false;
    }
    return true;
}

bool property_function_bound(SimStruct *S)
{
    if (property_function) return true;
    set_block_error(S, "the property function is not bound");
    return false;
}

bool check_fluid_name(SimStruct *S, int param, const char *fluid)
{
    if (!property_function_bound(S)) return false;
    // The query has no state inputs, so a non-finite answer is taken to mean that the fluid is
    // unknown.
    const double t_min = property_function("Tmin", "", 0.0, "", 0.0, fluid);
    if (std::isfinite(t_min)) return true;

    std::string reason;
    typedef long (*ParamStringFunction)(const char *, char *, int);
    auto get_param = (ParamStringFunction)kvGetProcAddress((kvLibrary)property_library,
                                                           "get_global_param_string");
    // The error text is optional: without this entry point the message just ends after the fluid
    // name.
    if (get_param) {
        std::string buf(2000, '\0');
        get_param("errstring", &buf[0], (int)buf.size());
        // Going through c_str cuts the 2000-character buffer at its first null, dropping the
        // padding.
        reason = buf.c_str();
    }
    set_block_error(S, "dialog parameter " + std::to_string(param) + ": the property library does not know the fluid \"" +
                           std::string(fluid) + "\"" + (reason.empty() ? "" : ": " + reason));
    return false;
}

bool check_fluid_parameter(SimStruct *S, int param, const char *reserved)
{
    char fluid[NAME_BUFFER_SIZE];
    if (!param_string(S, param, fluid, sizeof fluid)) return false;
    // A reserved name is accepted before the library is touched, so it passes even without a
    // binding.
    if (reserved && std::strcmp(fluid, reserved) == 0) return true;
    return check_fluid_name(S, param, fluid);
}
