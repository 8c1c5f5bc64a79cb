// Binding of the property function: every plug-in loads the property library
// from a fixed path relative to the current folder and looks up PropsSI.
#pragma once

#include "simstruc.h"

#include "property_function.h"

#if defined(_WIN32)
#define KV_PROPERTY_LIBRARY_PATH "Kelvarn_files/CoolProp.dll"
#elif defined(__APPLE__)
#define KV_PROPERTY_LIBRARY_PATH "Kelvarn_files/libCoolProp.dylib"
#else
#define KV_PROPERTY_LIBRARY_PATH "Kelvarn_files/libCoolProp.so"
#endif
#define KV_PROPERTY_FUNCTION_NAME "PropsSI"


// Plug-in-wide: one binding shared by every instance of the block type. Every
// instance binds the same relative path against the folder its host names
// (one folder per process: the current folder, or an FMU's own), so the
// binding is the same whichever instance made it last.
extern void *property_library;
extern PropertyFunction property_function;

// The binding step: load the library, look up PropsSI, store both. A failure
// (no library, no entry point) is set as the block's error status with the
// path and the loader's reason, and leaves property_function NULL.
bool bind_property_function(SimStruct *S);

// True when the binding step has succeeded; otherwise sets the error status
// "the property function is not bound" (a method that needs it was called
// without a successful mdlStart).
bool property_function_bound(SimStruct *S);

// Checks, with one trivial property query, that the property library knows
// the fluid named by string parameter `param`; otherwise sets the error
// status with the library's own message. Needs a bound property function.
bool check_fluid_name(SimStruct *S, int param, const char *fluid);
// Reads string parameter `param` and checks the fluid it names, unless it
// is `reserved` (a name the block handles itself). False after an error.
bool check_fluid_parameter(SimStruct *S, int param, const char *reserved = nullptr);
