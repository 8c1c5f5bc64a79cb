/*
 * Entry glue of an S-function plug-in for the kelvarn host, included at the
 * end of the block source. It exports mexFunction, answers the host's
 * registration call (kv_sfun_abi.h) with the block's methods, and provides
 * the mx* and mex* functions by forwarding them to the host.
 */
#ifndef S_FUNCTION_NAME
#error "S_FUNCTION_NAME must be defined before simulink.c is included"
#endif
#if !defined(S_FUNCTION_LEVEL) || S_FUNCTION_LEVEL != 2
#error "Only Level-2 S-functions (S_FUNCTION_LEVEL 2) are supported"
#endif

#include <float.h>
#include <math.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(_WIN32)
/* Registration hands over two operation tables, kept in file-level pointers; the array readers
   then call through one and the message functions through the other. The host gets guarded
   wrappers in place of the block's own mdl* functions, and each wrapper records the running block
   and a jump target before the call. An error raised in a method uses both records: its message
   goes to the host, then control jumps back to the wrapper, which returns normally. This state is
   static and unlocked, so two threads must not run methods of one plug-in at once. */
#define KV_EXPORT __declspec(dllexport)
#define KV_LOCAL
#else
#define KV_EXPORT __attribute__((visibility("default")))
/* Hidden symbols bind within their own library, so with several plug-ins loaded each one calls its
   own mx* copies and thus its own table pointers. */
#define KV_LOCAL __attribute__((visibility("hidden")))
#endif

#define KV_GLUE_STR2(x) #x
/* The extra step expands the argument before # turns it into text: with S_FUNCTION_NAME defined as
   pump this gives "pump", while KV_GLUE_STR2 alone would give "S_FUNCTION_NAME". */
#define KV_GLUE_STR(x) KV_GLUE_STR2(x)

/* Both tables stay NULL until a registration with a matching ABI version succeeds, so the
   functions below test them before use. */
static const kvHostOps *kv_glue_host = NULL;
static const kvMxOps *kv_glue_mx = NULL;

/* Where mexErrMsgTxt returns to: the glue's frame of the method the host
 * called, and that call's block record. */
static jmp_buf *kv_glue_escape = NULL;
static SimStruct *kv_glue_current = NULL;

#ifdef __cplusplus
extern "C" {
#endif

KV_LOCAL mxArray *mxGetField(const mxArray *pa, mwIndex index, const char *name)
{ return kv_glue_mx ? kv_glue_mx->getField(pa, index, name) : NULL; }
KV_LOCAL double *mxGetPr(const mxArray *pa)
{ return kv_glue_mx ? kv_glue_mx->getPr(pa) : NULL; }
KV_LOCAL int mxGetString(const mxArray *pa, char *buf, mwSize buflen)
{
    if (kv_glue_mx) return kv_glue_mx->getString(pa, buf, buflen);
    /* With no table the answer is the one for an array that holds no text: an empty string and 1. */
    if (buf && buflen > 0) buf[0] = '\0';
    return 1;
}
KV_LOCAL mwSize mxGetNumberOfElements(const mxArray *pa)
{ return kv_glue_mx ? kv_glue_mx->getNumberOfElements(pa) : 0; }
KV_LOCAL mwSize mxGetM(const mxArray *pa) { return kv_glue_mx ? kv_glue_mx->getM(pa) : 0; }
KV_LOCAL mwSize mxGetN(const mxArray *pa) { return kv_glue_mx ? kv_glue_mx->getN(pa) : 0; }
KV_LOCAL mxClassID mxGetClassID(const mxArray *pa)
{ return kv_glue_mx ? kv_glue_mx->getClassID(pa) : mxUNKNOWN_CLASS; }
KV_LOCAL const char *mxGetClassName(const mxArray *pa)
{
    switch (mxGetClassID(pa)) {
    case mxDOUBLE_CLASS: return "double";
    case mxCHAR_CLASS: return "char";
    case mxSTRUCT_CLASS: return "struct";
    case mxCELL_CLASS: return "cell";
    case mxLOGICAL_CLASS: return "logical";
    default: return "unknown";
    }
}
KV_LOCAL boolean_T mxIsDouble(const mxArray *pa) { return mxGetClassID(pa) == mxDOUBLE_CLASS; }
KV_LOCAL boolean_T mxIsNumeric(const mxArray *pa) { return mxGetClassID(pa) == mxDOUBLE_CLASS; }
KV_LOCAL boolean_T mxIsChar(const mxArray *pa) { return mxGetClassID(pa) == mxCHAR_CLASS; }
KV_LOCAL boolean_T mxIsStruct(const mxArray *pa) { return mxGetClassID(pa) == mxSTRUCT_CLASS; }
KV_LOCAL boolean_T mxIsEmpty(const mxArray *pa) { return mxGetNumberOfElements(pa) == 0; }
KV_LOCAL double mxGetScalar(const mxArray *pa)
{
    const double *pr = mxGetPr(pa);
    /* An empty array or one that is not double gives 0.0, which a caller cannot tell from a stored
       zero. */
    return (pr && mxGetNumberOfElements(pa) > 0) ? pr[0] : 0.0;
}
KV_LOCAL int mxGetNumberOfFields(const mxArray *pa)
{ return kv_glue_mx ? kv_glue_mx->getNumberOfFields(pa) : 0; }
KV_LOCAL const char *mxGetFieldNameByNumber(const mxArray *pa, int n)
{ return kv_glue_mx ? kv_glue_mx->getFieldNameByNumber(pa, n) : NULL; }
/* The fallback is -1 because 0 is a valid field number. */
KV_LOCAL int mxGetFieldNumber(const mxArray *pa, const char *name)
{ return kv_glue_mx ? kv_glue_mx->getFieldNumber(pa, name) : -1; }

KV_LOCAL boolean_T mxIsComplex(const mxArray *pa) { (void)pa; return 0; }
KV_LOCAL boolean_T mxIsLogical(const mxArray *pa) { (void)pa; return 0; }
KV_LOCAL boolean_T mxIsCell(const mxArray *pa) { (void)pa; return 0; }
KV_LOCAL boolean_T mxIsSparse(const mxArray *pa) { (void)pa; return 0; }
KV_LOCAL void *mxGetData(const mxArray *pa) { return (void *)mxGetPr(pa); }
KV_LOCAL mwSize mxGetNumberOfDimensions(const mxArray *pa) { (void)pa; return 2; }
/* malloc(0) may return NULL; asking for at least one byte makes NULL mean failure alone. */
KV_LOCAL void *mxMalloc(mwSize n) { return malloc(n ? n : 1); }
KV_LOCAL void *mxCalloc(mwSize n, mwSize size) { return calloc(n ? n : 1, size ? size : 1); }
/* A size of 0 could make realloc free the block, so it shrinks to one byte instead. On failure the
   old block remains the caller's. */
KV_LOCAL void *mxRealloc(void *ptr, mwSize size) { return realloc(ptr, size ? size : 1); }
KV_LOCAL void mxFree(void *ptr) { free(ptr); }
KV_LOCAL char *mxArrayToString(const mxArray *pa)
{
    mwSize n;
    char *s;
    if (!mxIsChar(pa)) return NULL;
    n = mxGetNumberOfElements(pa);
    /* One byte more for the terminator: 5 characters need 6 bytes, and passing the same 6 as
       buflen lets all of them fit. */
    s = (char *)malloc(n + 1);
    if (s) mxGetString(pa, s, n + 1);
    return s;
}
KV_LOCAL double mxGetInf(void) { return HUGE_VAL; }
KV_LOCAL double mxGetNaN(void) { return NAN; }
KV_LOCAL double mxGetEps(void) { return DBL_EPSILON; }
/* NaN is the one value that differs from itself; compiler options that assume no NaN break this
   test. */
KV_LOCAL boolean_T mxIsNaN(double x) { return x != x; }
KV_LOCAL boolean_T mxIsInf(double x) { return x == HUGE_VAL || x == -HUGE_VAL; }
KV_LOCAL boolean_T mxIsFinite(double x) { return !mxIsNaN(x) && !mxIsInf(x); }

KV_LOCAL int mexPrintf(const char *fmt, ...)
{
    va_list ap;
    int n;
    va_start(ap, fmt);
    n = kv_glue_host ? kv_glue_host->vprintf(fmt, ap) : vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}
KV_LOCAL void mexWarnMsgTxt(const char *msg)
{
    /* The host's warning needs a block record, which exists only while a method runs; at other
       times the text is printed. */
    if (kv_glue_host && kv_glue_current) kv_glue_host->warning(kv_glue_current, msg);
    else mexPrintf("Warning: %s\n", msg);
}
KV_LOCAL void mexWarnMsgIdAndTxt(const char *id, const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    (void)id;
    va_start(ap, fmt);
    /* Longer text is cut to 1023 characters plus the terminator. */
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    mexWarnMsgTxt(msg);
}
KV_LOCAL void mexErrMsgTxt(const char *msg)
{
    if (kv_glue_host && kv_glue_current && kv_glue_escape) {
        kv_glue_host->setErrorStatus(kv_glue_current, msg && *msg ? msg : "mexErrMsgTxt was called");
        /* Makes the guard's setjmp return a second time, now with 1, so the call is not repeated.
           The target is valid only while that guard's frame is active. */
        longjmp(*kv_glue_escape, 1);
    }
    fprintf(stderr, "%s: mexErrMsgTxt outside a block method: %s\n", KV_GLUE_STR(S_FUNCTION_NAME), msg ? msg : "");
    /* With no guard frame to jump to, ending the process is the one way left not to return to the
       caller. */
    abort();
}
KV_LOCAL void mexErrMsgIdAndTxt(const char *id, const char *fmt, ...)
{
    char msg[1024];
    va_list ap;
    (void)id;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    mexErrMsgTxt(msg);
}
KV_LOCAL void mexMakeMemoryPersistent(void *ptr) { (void)ptr; }

/* Each method the host calls runs inside a frame that mexErrMsgTxt can
 * jump back to; the host then finds the error status set. */
#define KV_GLUE_GUARD(S, call)                                       \
    do {                                                             \
        jmp_buf kv_env;                                              \
        jmp_buf *volatile kv_prev = kv_glue_escape;                  \
        SimStruct *volatile kv_prev_S = kv_glue_current;             \
        kv_glue_current = (S);                                       \
        if (setjmp(kv_env) == 0) {                                   \
            kv_glue_escape = &kv_env;                                \
            call;                                                    \
        }                                                            \
        kv_glue_escape = kv_prev;                                    \
        kv_glue_current = kv_prev_S;                                 \
    } while (0)

/* The guard restores the previous target and block on both the normal and the error path. If a
   method of one block leads to a method of another in this plug-in, an error in the inner one ends
   only that call, and the outer one keeps its own target. */
static void kv_glue_initializeSizes(SimStruct *S) { KV_GLUE_GUARD(S, mdlInitializeSizes(S)); }
static void kv_glue_initializeSampleTimes(SimStruct *S) { KV_GLUE_GUARD(S, mdlInitializeSampleTimes(S)); }
#if defined(MDL_CHECK_PARAMETERS)
/* Compiled only when the block announces the method, since the wrapper would otherwise refer to an
   undeclared function. */
static void kv_glue_checkParameters(SimStruct *S) { KV_GLUE_GUARD(S, mdlCheckParameters(S)); }
#endif
#if defined(MDL_START)
static void kv_glue_start(SimStruct *S) { KV_GLUE_GUARD(S, mdlStart(S)); }
#endif
#if defined(MDL_INITIALIZE_CONDITIONS)
static void kv_glue_initializeConditions(SimStruct *S) { KV_GLUE_GUARD(S, mdlInitializeConditions(S)); }
#endif
static void kv_glue_outputs(SimStruct *S, int_T tid) { KV_GLUE_GUARD(S, mdlOutputs(S, tid)); }
#if defined(MDL_UPDATE)
static void kv_glue_update(SimStruct *S, int_T tid) { KV_GLUE_GUARD(S, mdlUpdate(S, tid)); }
#endif
#if defined(MDL_DERIVATIVES)
static void kv_glue_derivatives(SimStruct *S) { KV_GLUE_GUARD(S, mdlDerivatives(S)); }
#endif
static void kv_glue_terminate(SimStruct *S) { KV_GLUE_GUARD(S, mdlTerminate(S)); }

KV_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    kvRegistration *reg;
    (void)nlhs;
    (void)plhs;
    if (nrhs != 1 || prhs == NULL || prhs[0] == NULL) return;
    /* The cast also drops const, because the answers are written into the host's own record. */
    reg = (kvRegistration *)(void *)prhs[0];
    if (reg->magic != KV_REGISTRATION_MAGIC) return;
    /* Version, level and name are filled in before the version test, so that a host with another
       ABI version can still read them. */
    reg->abiVersion = KV_ABI_VERSION;
    reg->sfunctionLevel = S_FUNCTION_LEVEL;
    reg->sfunctionName = KV_GLUE_STR(S_FUNCTION_NAME);
    /* On a mismatch neither the tables nor the methods are touched, as their layouts may differ. */
    if (reg->hostAbiVersion != KV_ABI_VERSION) return; /* the host reports it */
    kv_glue_host = reg->hostOps;
    kv_glue_mx = reg->mxOps;
    /* Methods the block lacks are not written at all, so the host must pass a record in which they
       are already NULL. */
    reg->methods.initializeSizes = kv_glue_initializeSizes;
    reg->methods.initializeSampleTimes = kv_glue_initializeSampleTimes;
#if defined(MDL_CHECK_PARAMETERS)
    reg->methods.checkParameters = kv_glue_checkParameters;
#endif
#if defined(MDL_START)
    reg->methods.start = kv_glue_start;
#endif
#if defined(MDL_INITIALIZE_CONDITIONS)
    reg->methods.initializeConditions = kv_glue_initializeConditions;
#endif
    reg->methods.outputs = kv_glue_outputs;
#if defined(MDL_UPDATE)
    reg->methods.update = kv_glue_update;
#endif
#if defined(MDL_DERIVATIVES)
    reg->methods.derivatives = kv_glue_derivatives;
#endif
    /* Like the two initialization methods and outputs, this one is stored unconditionally: a block
       that does not define mdlTerminate does not build. */
    reg->methods.terminate = kv_glue_terminate;
}

#ifdef __cplusplus
}
#endif
