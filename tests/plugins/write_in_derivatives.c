/*
 * WriteInDerivatives: dx/dt = rate, and mdlDerivatives itself wraps the
 * state: where x >= period it subtracts period from x, as a block does that
 * clamps or resets a state while it computes its derivatives. A write at a
 * major step is kept; a write during the solver's own evaluations holds for
 * that evaluation only. RWork 0 counts the wraps at major steps, so at every
 * major step
 *     x + period * wraps = x0 + rate * (t - t0).
 * Parameters: 0 rate (1/s), 1 period, 2 x0.
 * Output port 0: x, wraps.
 */
#define S_FUNCTION_NAME WriteInDerivatives
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { PARAM_RATE, PARAM_PERIOD, PARAM_X0, NUM_PARAMS };
enum { RWORK_WRAPS, NUM_RWORK };
enum { OUT_X, OUT_WRAPS, NUM_OUTPUTS };

static real_T param(SimStruct *S, int_T i) { return mxGetPr(ssGetSFcnParam(S, i))[0]; }

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, NUM_PARAMS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, 1);
    if (!ssSetNumInputPorts(S, 0)) return;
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

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct *S)
{
    ssGetContStates(S)[0] = param(S, PARAM_X0);
    ssGetRWork(S)[RWORK_WRAPS] = 0.0;
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    UNUSED_ARG(tid);
    y[OUT_X] = ssGetContStates(S)[0];
    y[OUT_WRAPS] = ssGetRWork(S)[RWORK_WRAPS];
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct *S)
{
    real_T *x = ssGetContStates(S);
    const real_T period = param(S, PARAM_PERIOD);
    if (x[0] >= period) {
        x[0] -= period;
        if (ssIsMajorTimeStep(S)) ssGetRWork(S)[RWORK_WRAPS] += 1.0;
    }
    ssGetdX(S)[0] = param(S, PARAM_RATE);
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
