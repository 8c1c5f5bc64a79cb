/*
 * SquareRoot: y = sqrt(u), with direct feedthrough; an input below 0 is
 * refused with the block's error status ("the input is negative"), as a
 * block refuses a state outside the range where its model is defined.
 * No parameters. Input and output port 0, width 1.
 */
#define S_FUNCTION_NAME SquareRoot
#define S_FUNCTION_LEVEL 2

#include <math.h>

#include "simstruc.h"

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, 0);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, 1);
    ssSetInputPortDirectFeedThrough(S, 0, 1);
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
    const real_T u = *ssGetInputPortRealSignalPtrs(S, 0)[0];
    UNUSED_ARG(tid);
    if (u < 0.0) {
        ssSetErrorStatus(S, "the input is negative");
        return;
    }
    ssGetOutputPortRealSignal(S, 0)[0] = sqrt(u);
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
