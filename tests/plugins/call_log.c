/*
 * CallLog: a decaying state, dx/dt = -k y, y = x, that writes one line per
 * method call to a log file, so that a test can check the order in which
 * the host calls it:
 *     <method> <major> <t> <x>
 * method O (mdlOutputs), U (mdlUpdate) or D (mdlDerivatives); major 1 at a
 * major step, 0 between; t and x as hexadecimal floating point (%a), exact.
 * Like a block whose derivatives are built on what its outputs computed,
 * mdlDerivatives reads y from its own output port, so its answer is right
 * only when mdlOutputs ran for the same states before it.
 * Parameters: 0 the log file name (string), 1 k (1/s), 2 x0.
 * RWork 0 to 2 count the calls of mdlOutputs, mdlUpdate and mdlDerivatives;
 * output port 0: y, then those three counts.
 */
#define S_FUNCTION_NAME CallLog
#define S_FUNCTION_LEVEL 2

#include <stdio.h>

#include "simstruc.h"

enum { PARAM_LOG, PARAM_K, PARAM_X0, NUM_PARAMS };
enum { RWORK_OUTPUTS, RWORK_UPDATES, RWORK_DERIVATIVES, NUM_RWORK };
enum { OUT_Y, OUT_OUTPUTS, OUT_UPDATES, OUT_DERIVATIVES, NUM_OUTPUTS };
enum { PWORK_LOG, NUM_PWORK };
#define LOG_NAME_SIZE 4096

static real_T param(SimStruct *S, int_T i) { return mxGetPr(ssGetSFcnParam(S, i))[0]; }

static void log_call(SimStruct *S, char method)
{
    FILE *log = (FILE *)ssGetPWork(S)[PWORK_LOG];
    if (log) fprintf(log, "%c %d %a %a\n", method, ssIsMajorTimeStep(S) ? 1 : 0, ssGetT(S), ssGetContStates(S)[0]);
}

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, NUM_PARAMS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, 1);
    if (!ssSetNumInputPorts(S, 0)) return;
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, NUM_OUTPUTS);
    ssSetNumRWork(S, NUM_RWORK);
    ssSetNumPWork(S, NUM_PWORK);
    ssSetNumSampleTimes(S, 1);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_START
static void mdlStart(SimStruct *S)
{
    char name[LOG_NAME_SIZE];
    FILE *log;
    mxGetString(ssGetSFcnParam(S, PARAM_LOG), name, sizeof name);
    log = fopen(name, "w");
    if (!log) {
        ssSetErrorStatus(S, "cannot open the call log");
        return;
    }
    ssGetPWork(S)[PWORK_LOG] = log;
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct *S)
{
    real_T *w = ssGetRWork(S);
    ssGetContStates(S)[0] = param(S, PARAM_X0);
    w[RWORK_OUTPUTS] = w[RWORK_UPDATES] = w[RWORK_DERIVATIVES] = 0.0;
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    real_T *w = ssGetRWork(S);
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    UNUSED_ARG(tid);
    log_call(S, 'O');
    w[RWORK_OUTPUTS] += 1.0;
    y[OUT_Y] = ssGetContStates(S)[0];
    y[OUT_OUTPUTS] = w[RWORK_OUTPUTS];
    y[OUT_UPDATES] = w[RWORK_UPDATES];
    y[OUT_DERIVATIVES] = w[RWORK_DERIVATIVES];
}

#define MDL_UPDATE
static void mdlUpdate(SimStruct *S, int_T tid)
{
    UNUSED_ARG(tid);
    log_call(S, 'U');
    ssGetRWork(S)[RWORK_UPDATES] += 1.0;
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct *S)
{
    const real_T y = ssGetOutputPortRealSignal(S, 0)[OUT_Y];
    log_call(S, 'D');
    ssGetRWork(S)[RWORK_DERIVATIVES] += 1.0;
    ssGetdX(S)[0] = -param(S, PARAM_K) * y;
}

static void mdlTerminate(SimStruct *S)
{
    FILE *log = (FILE *)ssGetPWork(S)[PWORK_LOG];
    if (log) fclose(log);
    ssGetPWork(S)[PWORK_LOG] = NULL;
}

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
