/*
 * Oscillator: the undamped linear oscillator
 *     dx/dt = v,  dv/dt = -w^2 x,
 * x(t) = x0 cos(w t) + (v0 / w) sin(w t), v(t) = -x0 w sin(w t) + v0 cos(w t)
 * (t from 0). Parameters: 0 the angular frequency w (rad/s), 1 x0, 2 v0.
 * Output port 0: x, v.
 */
#define S_FUNCTION_NAME Oscillator
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { PARAM_W, PARAM_X0, PARAM_V0, NUM_PARAMS };
enum { STATE_X, STATE_V, NUM_STATES };

static real_T param(SimStruct *S, int_T i) { return mxGetPr(ssGetSFcnParam(S, i))[0]; }

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, NUM_PARAMS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, NUM_STATES);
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
    real_T *x = ssGetContStates(S);
    x[STATE_X] = param(S, PARAM_X0);
    x[STATE_V] = param(S, PARAM_V0);
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    const real_T *x = ssGetContStates(S);
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    UNUSED_ARG(tid);
    y[STATE_X] = x[STATE_X];
    y[STATE_V] = x[STATE_V];
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct *S)
{
    const real_T w = param(S, PARAM_W);
    const real_T *x = ssGetContStates(S);
    real_T *dx = ssGetdX(S);
    dx[STATE_X] = x[STATE_V];
    dx[STATE_V] = -w * w * x[STATE_X];
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
