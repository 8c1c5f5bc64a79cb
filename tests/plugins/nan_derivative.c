/*
 * NanDerivative: dx/dt = 1 until t_bad, then NaN, as a block whose model
 * leaves its valid range. Parameter 0: t_bad (s). Output: x.
 */
#define S_FUNCTION_NAME NanDerivative
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, 1);
    /* On a wrong parameter count it returns before any state or port is declared, leaving the
       mismatch to the host. */
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, 1);
    if (!ssSetNumInputPorts(S, 0)) return;
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, 1);
    ssSetNumSampleTimes(S, 1);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    UNUSED_ARG(tid);
    /* The NaN is not written here directly; it reaches the output only once the host has
       integrated it into x. */
    ssGetOutputPortRealSignal(S, 0)[0] = ssGetContStates(S)[0];
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct *S)
{
    const real_T t_bad = mxGetPr(ssGetSFcnParam(S, 0))[0];
    /* The bound is strict: with t_bad = 2, t = 1.99 gives 1 and t = 2 already gives NaN. */
    ssGetdX(S)[0] = ssGetT(S) < t_bad ? 1.0 : NAN;
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
