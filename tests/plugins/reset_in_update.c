/*
 * ResetInUpdate: a sawtooth. The state grows at a constant rate,
 * dx/dt = rate, from x0 = 0; at a major step where x >= threshold the
 * update sets x back to 0 and counts the reset in its discrete state.
 * Parameters: 0 rate (1/s), 1 threshold.
 * Output port 0: x, number of resets.
 */
#define S_FUNCTION_NAME ResetInUpdate
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { PARAM_RATE, PARAM_THRESHOLD, NUM_PARAMS };
enum { OUT_X, OUT_RESETS, NUM_OUTPUTS };

static real_T param(SimStruct *S, int_T i) { return mxGetPr(ssGetSFcnParam(S, i))[0]; }

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, NUM_PARAMS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, 1);
    ssSetNumDiscStates(S, 1);
    if (!ssSetNumInputPorts(S, 0)) return;
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, NUM_OUTPUTS);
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
    ssGetContStates(S)[0] = 0.0;
    ssGetRealDiscStates(S)[0] = 0.0;
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    UNUSED_ARG(tid);
    y[OUT_X] = ssGetContStates(S)[0];
    y[OUT_RESETS] = ssGetRealDiscStates(S)[0];
}

#define MDL_UPDATE
static void mdlUpdate(SimStruct *S, int_T tid)
{
    real_T *x = ssGetContStates(S);
    UNUSED_ARG(tid);
    if (x[0] >= param(S, PARAM_THRESHOLD)) {
        x[0] = 0.0;
        ssGetRealDiscStates(S)[0] += 1.0;
    }
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct *S) { ssGetdX(S)[0] = param(S, PARAM_RATE); }

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
