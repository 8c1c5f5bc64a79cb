/*
 * ProportionalController: a user-written S-function run beside Kelvarn's
 * blocks. Output = bias + gain * (setpoint - measurement), limited to
 * [lower, upper].
 *
 * Dialog parameter 0: structure with the fields gain, bias, lower, upper.
 * Input port 0 (width 2, direct feedthrough): 0 setpoint, 1 measurement.
 * Output port 0 (width 1): the controller output.
 *
 * Build it with the CMake function of the Kelvarn tree,
 *     kelvarn_add_sfunction(ProportionalController ProportionalController.c)
 * or with one compiler command:
 *     cc -shared -fPIC -fvisibility=hidden -DMATLAB_MEX_FILE \
 *        -I<kelvarn>/sdk/include ProportionalController.c \
 *        -Wl,--no-undefined -lm -o ProportionalController.so
 * and give its folder to the host: kelvarn run model.json --plugins <folder>
 */
#define S_FUNCTION_NAME ProportionalController
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

static const char *const FIELDS[] = {"gain", "bias", "lower", "upper"};
enum { GAIN, BIAS, LOWER, UPPER, N_FIELDS };

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, 1);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, 2);
    ssSetInputPortDirectFeedThrough(S, 0, 1);
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, 1);
    ssSetNumSampleTimes(S, 1);
    ssSetOptions(S, SS_OPTION_EXCEPTION_FREE_CODE);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_CHECK_PARAMETERS
static void mdlCheckParameters(SimStruct *S)
{
    const mxArray *p = ssGetSFcnParam(S, 0);
    int i;
    for (i = 0; i < N_FIELDS; ++i) {
        const mxArray *f = mxIsStruct(p) ? mxGetField(p, 0, FIELDS[i]) : NULL;
        if (!f || !mxIsDouble(f) || mxIsEmpty(f)) {
            ssSetErrorStatus(S, "parameter 0 must be a structure with numeric fields gain, bias, lower, upper");
            return;
        }
    }
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, 0);
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    const mxArray *p = ssGetSFcnParam(S, 0);
    const real_T gain = mxGetPr(mxGetField(p, 0, FIELDS[GAIN]))[0];
    const real_T bias = mxGetPr(mxGetField(p, 0, FIELDS[BIAS]))[0];
    const real_T lower = mxGetPr(mxGetField(p, 0, FIELDS[LOWER]))[0];
    const real_T upper = mxGetPr(mxGetField(p, 0, FIELDS[UPPER]))[0];
    real_T out = bias + gain * (*u[0] - *u[1]);
    UNUSED_ARG(tid);
    if (out < lower) out = lower;
    if (out > upper) out = upper;
    y[0] = out;
}

static void mdlTerminate(SimStruct *S) { UNUSED_ARG(S); }

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
