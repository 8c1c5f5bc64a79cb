// The property function the blocks call, and the size of the buffers that
// hold the names handed to it. Free of the SDK: model routines include this
// header alone and are testable with a plain function as property function.
#pragma once

// PropsSI(output, input 1, value 1, input 2, value 2, fluid): one-letter
// codes, SI units; +inf (or NaN) where the library fails.
typedef double (*PropertyFunction)(const char *, const char *, double, const char *, double,
                                   const char *);

// Fluid names and type names are copied into buffers of this size: at most
// NAME_BUFFER_SIZE - 1 characters are kept.
enum { NAME_BUFFER_SIZE = 100 };
