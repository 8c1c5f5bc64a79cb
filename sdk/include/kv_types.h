/* Basic types of the S-function interface, as block sources spell them. */
#ifndef KV_TYPES_H
#define KV_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Gives the plug-in interface its C types: signals and times are both double, and a flag is one
   unsigned byte, so an int of 256 stored in one becomes 0. */
typedef double real_T;
typedef double time_T;
typedef float real32_T;
typedef double real64_T;
typedef int int_T;
typedef unsigned int uint_T;
typedef unsigned char boolean_T;
typedef char char_T;
typedef unsigned char uchar_T;
typedef int8_t int8_T;
typedef uint8_t uint8_T;
typedef int16_t int16_T;
typedef uint16_t uint16_T;
typedef int32_t int32_T;
typedef uint32_t uint32_T;
typedef size_t mwSize;
typedef size_t mwIndex;
typedef ptrdiff_t mwSignedIndex;

#ifndef __cplusplus
#  ifndef true
/* C++ has both words built in; in C, an earlier definition is kept. */
#    define true (1U)
#  endif
#  ifndef false
#    define false (0U)
#  endif
#endif

#endif
