/*
 * PassThrough: y = gain * u, elementwise, with direct feedthrough.
 * Parameters: 0 the width (number), 1 the gain (number).
 * Written as a plain C Level-2 S-function, as a user would write one.
 */
#define S_FUNCTION_NAME PassThrough
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

static void mdlInitializeSizes(SimStruct *S)
{
    int_T width;
    const real_T *w;
    ssSetNumSFcnParams(S, 2);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    w = mxGetPr(ssGetSFcnParam(S, 0));
    if (!w || !(w[0] >= 1 && w[0] <= 1000)) {
        ssSetErrorStatus(S, "parameter 0 must be a width from 1 to 1000");
        return;
    }
    width = (int_T)w[0];
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, width);
    ssSetInputPortDirectFeedThrough(S, 0, 1);
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, width);
    ssSetNumSampleTimes(S, 1);
    ssSetOptions(S, SS_OPTION_EXCEPTION_FREE_CODE);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, 0);
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    const real_T gain = mxGetPr(ssGetSFcnParam(S, 1))[0];
    int_T i;
    UNUSED_ARG(tid);
    for (i = 0; i < ssGetOutputPortWidth(S, 0); ++i) y[i] = gain * *u[i];
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
