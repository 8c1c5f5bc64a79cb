/*
 * Robertson: the stiff kinetics of three species,
 *     dy1/dt = -0.04 y1 + 1e4 y2 y3
 *     dy2/dt =  0.04 y1 - 1e4 y2 y3 - 3e7 y2^2
 *     dy3/dt =  3e7 y2^2
 * from y = (1, 0, 0). Rates differ by nine orders of magnitude: y2 settles
 * within about 1e-4 s while y1 decays over 1e10 s and more, so a solver
 * must take steps from below 1e-5 s at the start to above 1e9 s at the end.
 * y1 + y2 + y3 stays 1. No parameters, no inputs.
 * Output port 0: y1, y2, y3.
 */
#define S_FUNCTION_NAME Robertson
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { Y1, Y2, Y3, NUM_STATES };

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, 0);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, NUM_STATES);
    ssSetNumDiscStates(S, 0);
    if (!ssSetNumInputPorts(S, 0)) return;
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, NUM_STATES);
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
    real_T *y = ssGetContStates(S);
    y[Y1] = 1.0;
    y[Y2] = 0.0;
    y[Y3] = 0.0;
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    const real_T *y = ssGetContStates(S);
    real_T *out = ssGetOutputPortRealSignal(S, 0);
    int i;
    UNUSED_ARG(tid);
    for (i = 0; i < NUM_STATES; ++i) out[i] = y[i];
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct *S)
{
    const real_T *y = ssGetContStates(S);
    real_T *dy = ssGetdX(S);
    const real_T slow = 0.04 * y[Y1], back = 1e4 * y[Y2] * y[Y3], fast = 3e7 * y[Y2] * y[Y2];
    dy[Y1] = -slow + back;
    dy[Y2] = slow - back - fast;
    dy[Y3] = fast;
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
