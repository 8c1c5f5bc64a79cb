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

#include <stdio.h>

#if defined(_WIN32)
#define KV_EXPORT __declspec(dllexport)
#define KV_LOCAL
#else
#define KV_EXPORT __attribute__((visibility("default")))
#define KV_LOCAL __attribute__((visibility("hidden")))
#endif

#define KV_GLUE_STR2(x) #x
#define KV_GLUE_STR(x) KV_GLUE_STR2(x)

static const kvHostOps *kv_glue_host = NULL;
static const kvMxOps *kv_glue_mx = NULL;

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
    return (pr && mxGetNumberOfElements(pa) > 0) ? pr[0] : 0.0;
}
KV_LOCAL int mxGetNumberOfFields(const mxArray *pa)
{ return kv_glue_mx ? kv_glue_mx->getNumberOfFields(pa) : 0; }
KV_LOCAL const char *mxGetFieldNameByNumber(const mxArray *pa, int n)
{ return kv_glue_mx ? kv_glue_mx->getFieldNameByNumber(pa, n) : NULL; }
KV_LOCAL int mxGetFieldNumber(const mxArray *pa, const char *name)
{ return kv_glue_mx ? kv_glue_mx->getFieldNumber(pa, name) : -1; }

KV_LOCAL int mexPrintf(const char *fmt, ...)
{
    va_list ap;
    int n;
    va_start(ap, fmt);
    n = kv_glue_host ? kv_glue_host->vprintf(fmt, ap) : vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}
KV_LOCAL void mexWarnMsgTxt(const char *msg) { mexPrintf("Warning: %s\n", msg); }

KV_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    kvRegistration *reg;
    (void)nlhs;
    (void)plhs;
    if (nrhs != 1 || prhs == NULL || prhs[0] == NULL) return;
    reg = (kvRegistration *)(void *)prhs[0];
    if (reg->magic != KV_REGISTRATION_MAGIC) return;
    reg->abiVersion = KV_ABI_VERSION;
    reg->sfunctionLevel = S_FUNCTION_LEVEL;
    reg->sfunctionName = KV_GLUE_STR(S_FUNCTION_NAME);
    if (reg->hostAbiVersion != KV_ABI_VERSION) return; /* the host reports it */
    kv_glue_host = reg->hostOps;
    kv_glue_mx = reg->mxOps;
    reg->methods.initializeSizes = mdlInitializeSizes;
    reg->methods.initializeSampleTimes = mdlInitializeSampleTimes;
#if defined(MDL_CHECK_PARAMETERS)
    reg->methods.checkParameters = mdlCheckParameters;
#endif
#if defined(MDL_START)
    reg->methods.start = mdlStart;
#endif
#if defined(MDL_INITIALIZE_CONDITIONS)
    reg->methods.initializeConditions = mdlInitializeConditions;
#endif
    reg->methods.outputs = mdlOutputs;
#if defined(MDL_UPDATE)
    reg->methods.update = mdlUpdate;
#endif
#if defined(MDL_DERIVATIVES)
    reg->methods.derivatives = mdlDerivatives;
#endif
    reg->methods.terminate = mdlTerminate;
}

#ifdef __cplusplus
}
#endif
