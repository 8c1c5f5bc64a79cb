// The property library the blocks bind in a run (Kelvarn_files/ of the
// build), for the tests that call model routines in process: what they
// compute is then what a run computes.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "property_function.h"

inline PropertyFunction coolprop()
{
    static void *lib = dlopen(KELVARN_BOUND_PROPERTY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    return reinterpret_cast<PropertyFunction>(dlsym(lib, "PropsSI"));
}
