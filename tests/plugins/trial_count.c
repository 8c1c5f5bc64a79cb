/*
 * TrialCount: y = a u + v, with direct feedthrough on both inputs, that
 * counts its mdlOutputs calls in RWork 0, IWork 0 and its discrete state 0,
 * and writes the count into a second element of its output port 1 only on
 * every other call, so that a stale port shows.
 * Parameter 0: a. Inputs: port 0 u, port 1 v (width 1 each).
 * Output port 0: y, the RWork count, the IWork count, the discrete-state
 * count; output port 1: the count, written on odd counts only.
 * Inside an algebraic loop each solve runs it many times; what it keeps
 * must show one call per solve.
 */
#define S_FUNCTION_NAME TrialCount
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { OUT_Y, OUT_RWORK, OUT_IWORK, OUT_XD, NUM_OUTPUTS };

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, 1);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumDiscStates(S, 1);
    if (!ssSetNumInputPorts(S, 2)) return;
    ssSetInputPortWidth(S, 0, 1);
    ssSetInputPortDirectFeedThrough(S, 0, 1);
    ssSetInputPortWidth(S, 1, 1);
    ssSetInputPortDirectFeedThrough(S, 1, 1);
    if (!ssSetNumOutputPorts(S, 2)) return;
    ssSetOutputPortWidth(S, 0, NUM_OUTPUTS);
    ssSetOutputPortWidth(S, 1, 1);
    ssSetNumRWork(S, 1);
    ssSetNumIWork(S, 1);
    ssSetNumSampleTimes(S, 1);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct *S)
{
    ssGetRWork(S)[0] = 0.0;
    ssGetIWork(S)[0] = 0;
    ssGetRealDiscStates(S)[0] = 0.0;
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    const real_T a = mxGetPr(ssGetSFcnParam(S, 0))[0];
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, 0);
    InputRealPtrsType v = ssGetInputPortRealSignalPtrs(S, 1);
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    UNUSED_ARG(tid);
    ssGetRWork(S)[0] += 1.0;
    ssGetIWork(S)[0] += 1;
    ssGetRealDiscStates(S)[0] += 1.0;
    y[OUT_Y] = a * *u[0] + *v[0];
    y[OUT_RWORK] = ssGetRWork(S)[0];
    y[OUT_IWORK] = (real_T)ssGetIWork(S)[0];
    y[OUT_XD] = ssGetRealDiscStates(S)[0];
    if (ssGetIWork(S)[0] % 2 == 1) ssGetOutputPortRealSignal(S, 1)[0] = ssGetRWork(S)[0];
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
