/*
 * SlowGain: y = u, with direct feedthrough, after a fixed amount of
 * arithmetic that stands for an expensive static model (an iterative
 * property search, say). Parameter 0: the number of work iterations.
 * Output port 0: y, and the number of mdlOutputs calls so far (RWork 0).
 */
#define S_FUNCTION_NAME SlowGain
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { RWORK_CALLS, NUM_RWORK };
enum { OUT_Y, OUT_CALLS, NUM_OUTPUTS };

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, 1);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, 1);
    ssSetInputPortDirectFeedThrough(S, 0, 1);
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, NUM_OUTPUTS);
    ssSetNumRWork(S, NUM_RWORK);
    ssSetNumSampleTimes(S, 1);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    const long work = (long)mxGetPr(ssGetSFcnParam(S, 0))[0];
    const real_T u = *ssGetInputPortRealSignalPtrs(S, 0)[0];
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    real_T acc = u;
    long i;
    UNUSED_ARG(tid);
    for (i = 0; i < work; ++i) acc = sin(acc + (real_T)i);
    ssGetRWork(S)[RWORK_CALLS] += 1.0;
    y[OUT_Y] = u + 0.0 * acc; /* acc stays part of the result, so the work is done */
    y[OUT_CALLS] = ssGetRWork(S)[RWORK_CALLS];
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
