/*
 * MATLAB-style arrays as S-function parameters see them: double matrices,
 * character arrays and structures. Blocks only read them; the host builds
 * them from the model file. The functions are provided to a plug-in by the
 * entry glue (simulink.c), which forwards them to the host.
 */
#ifndef KV_MATRIX_H
#define KV_MATRIX_H

#include "kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS
} mxClassID;

/* Field of structure element `index`, or NULL if the array is no structure,
 * the index is out of range or the structure has no such field. */
mxArray *mxGetField(const mxArray *pa, mwIndex index, const char *fieldname);
/* First element of a double array's data, or NULL for any other class. */
double *mxGetPr(const mxArray *pa);
/* Copies a character array into buf as a NUL-terminated string of at most
 * buflen-1 characters. Returns 0 when the whole string fit, 1 when it was
 * cut or the array is no character array (buf then holds what fit, or ""). */
int mxGetString(const mxArray *pa, char *buf, mwSize buflen);
double mxGetScalar(const mxArray *pa);
mwSize mxGetNumberOfElements(const mxArray *pa);
mwSize mxGetM(const mxArray *pa);
mwSize mxGetN(const mxArray *pa);
mxClassID mxGetClassID(const mxArray *pa);
const char *mxGetClassName(const mxArray *pa);
boolean_T mxIsDouble(const mxArray *pa);
boolean_T mxIsNumeric(const mxArray *pa);
boolean_T mxIsChar(const mxArray *pa);
boolean_T mxIsStruct(const mxArray *pa);
boolean_T mxIsEmpty(const mxArray *pa);
int mxGetNumberOfFields(const mxArray *pa);
const char *mxGetFieldNameByNumber(const mxArray *pa, int n);
int mxGetFieldNumber(const mxArray *pa, const char *name);
/* Parameters are real double matrices, character arrays and structures:
 * nothing is complex, logical, a cell array or sparse. */
boolean_T mxIsComplex(const mxArray *pa);
boolean_T mxIsLogical(const mxArray *pa);
boolean_T mxIsCell(const mxArray *pa);
boolean_T mxIsSparse(const mxArray *pa);
void *mxGetData(const mxArray *pa);
mwSize mxGetNumberOfDimensions(const mxArray *pa);
/* Memory of the block's own: the C library's allocator. It stays until
 * mxFree (also across method calls); free it in mdlTerminate at the latest. */
void *mxMalloc(mwSize n);
void *mxCalloc(mwSize n, mwSize size);
void *mxRealloc(void *ptr, mwSize size);
void mxFree(void *ptr);
/* A character array as a new NUL-terminated string (mxFree it), or NULL. */
char *mxArrayToString(const mxArray *pa);
double mxGetInf(void);
double mxGetNaN(void);
double mxGetEps(void);
boolean_T mxIsInf(double x);
boolean_T mxIsNaN(double x);
boolean_T mxIsFinite(double x);

#ifdef __cplusplus
}
#endif

#endif
