/*
 * ShrinkingZone: a zone length that relaxes to a target, with a second
 * mode that the update enters where the zone is shorter than its minimum
 * and shrinking, as a condenser's liquid zone gives way to two zones.
 * Mode 1: dL/dt = (target - L) / tau. Mode 2: dL/dt = 0 (L held).
 * Update: in mode 1, where L < Lmin and (target - L) / tau < 0, mode 2.
 * Parameters: 0 target, 1 Lmin, 2 tau (s), 3 the start length.
 * Output port 0: L, the mode.
 */
#define S_FUNCTION_NAME ShrinkingZone
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { PARAM_TARGET, PARAM_LMIN, PARAM_TAU, PARAM_START, NUM_PARAMS };
enum { OUT_L, OUT_MODE, NUM_OUTPUTS };

static real_T param(SimStruct *S, int_T i) { return mxGetPr(ssGetSFcnParam(S, i))[0]; }

static real_T rate(SimStruct *S)
{
    if (ssGetRealDiscStates(S)[0] != 1.0) return 0.0;
    return (param(S, PARAM_TARGET) - ssGetContStates(S)[0]) / param(S, PARAM_TAU);
}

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
    ssGetContStates(S)[0] = param(S, PARAM_START);
    ssGetRealDiscStates(S)[0] = 1.0;
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    UNUSED_ARG(tid);
    y[OUT_L] = ssGetContStates(S)[0];
    y[OUT_MODE] = ssGetRealDiscStates(S)[0];
}

#define MDL_UPDATE
static void mdlUpdate(SimStruct *S, int_T tid)
{
    UNUSED_ARG(tid);
    if (ssGetRealDiscStates(S)[0] == 1.0 && ssGetContStates(S)[0] < param(S, PARAM_LMIN) && rate(S) < 0.0)
        ssGetRealDiscStates(S)[0] = 2.0;
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct *S) { ssGetdX(S)[0] = rate(S); }

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
