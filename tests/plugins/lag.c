/*
 * Lag: a first-order lag, dx/dt = k (u - x), y = x.
 * With u = 0 it is the decay dx/dt = -k x, x(t) = x0 exp(-k (t - t0)).
 * Parameters: 0 the rate k (1/s), 1 the initial state x0.
 * The input has no direct feedthrough: the output is the state alone.
 */
#define S_FUNCTION_NAME Lag
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { PARAM_K, PARAM_X0, NUM_PARAMS };

static real_T param(SimStruct *S, int_T i) { return mxGetPr(ssGetSFcnParam(S, i))[0]; }

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, NUM_PARAMS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, 1);
    ssSetNumDiscStates(S, 0);
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, 1);
    ssSetInputPortDirectFeedThrough(S, 0, 0);
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, 1);
    ssSetNumSampleTimes(S, 1);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct *S) { ssGetContStates(S)[0] = param(S, PARAM_X0); }

static void mdlOutputs(SimStruct *S, int_T tid)
{
    UNUSED_ARG(tid);
    ssGetOutputPortRealSignal(S, 0)[0] = ssGetContStates(S)[0];
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct *S)
{
    const real_T k = param(S, PARAM_K);
    const real_T u = *ssGetInputPortRealSignalPtrs(S, 0)[0];
    const real_T x = ssGetContStates(S)[0];
    ssGetdX(S)[0] = k * (u - x);
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
