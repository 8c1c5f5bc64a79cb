/*
 * Noisy: y = u (1 + e n(u)), with direct feedthrough, n(u) in [-0.5, 0.5) a
 * hash of the bits of u: a static model whose answer carries noise of the
 * relative size e, as one that stops an inner search at a fixed tolerance
 * does, the same answer for the same input every time.
 * Parameter 0: e (a number from 0 to 1e-3). Input and output port 0, width 1.
 */
#define S_FUNCTION_NAME Noisy
#define S_FUNCTION_LEVEL 2

#include <stdint.h>
#include <string.h>

#include "simstruc.h"

static void mdlInitializeSizes(SimStruct *S)
{
    const real_T *e;
    ssSetNumSFcnParams(S, 1);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    e = mxGetPr(ssGetSFcnParam(S, 0));
    if (!e || !(e[0] >= 0.0 && e[0] <= 1e-3)) {
        ssSetErrorStatus(S, "parameter 0 must be a relative noise from 0 to 1e-3");
        return;
    }
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, 1);
    ssSetInputPortDirectFeedThrough(S, 0, 1);
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, 1);
    ssSetNumSampleTimes(S, 1);
    ssSetOptions(S, SS_OPTION_EXCEPTION_FREE_CODE);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

/* splitmix64's finaliser: every bit of x moves about half the bits out. */
static double unit_hash(double u)
{
    uint64_t x;
    memcpy(&x, &u, sizeof x);
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return (double)(x >> 11) / 9007199254740992.0 - 0.5;
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, 0);
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    const real_T e = mxGetPr(ssGetSFcnParam(S, 0))[0];
    UNUSED_ARG(tid);
    y[0] = *u[0] * (1.0 + e * unit_hash(*u[0]));
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
