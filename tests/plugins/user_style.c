/*
 * UserStyle: an S-function written the way users write theirs, with the
 * calls such sources commonly make: contiguous inputs, port data types,
 * tunable parameters, per-instance data (user data and a pointer work
 * vector, from mxCalloc), stop requests and mexErrMsgTxt.
 *
 *     y0 = gain * (u0 + u1),  y1 = outputs calls of this instance,
 *     y2 = 1 at a major step, 0 between
 *
 * Parameter 0: structure with the fields
 *     gain            the factor
 *     stop_at         mdlUpdate asks the run to stop from this time on (< 0: never)
 *     fail_update_at  mdlUpdate sets an error status from this time on (< 0: never)
 *     error_at        mdlOutputs calls mexErrMsgTxt from this time on (< 0: never)
 *     warn_at         mdlOutputs warns (ssWarning) at major steps from this time on (< 0: never)
 *     print_at        mdlOutputs prints (ssPrintf) at major steps from this time on (< 0: never)
 *     data_type       the data type declared for both ports (SS_DOUBLE = 0)
 * Parameter 1: a label (string), kept by the instance.
 * Input port 0: width 2, direct feedthrough. Output port 0: width 3.
 */
#define S_FUNCTION_NAME UserStyle
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

enum { P_SETTINGS, P_LABEL, NUM_PARAMS };
enum { Y_VALUE, Y_CALLS, Y_MAJOR, NUM_OUTPUTS };

typedef struct {
    real_T gain, stop_at, fail_update_at, error_at, warn_at, print_at;
    char *label;
    real_T calls;
} Instance;

static real_T field(SimStruct *S, const char *name, real_T fallback)
{
    const mxArray *f = mxGetField(ssGetSFcnParam(S, P_SETTINGS), 0, name);
    if (!f || !mxIsDouble(f) || mxIsComplex(f) || mxGetNumberOfElements(f) != 1) return fallback;
    return mxGetPr(f)[0];
}

static void mdlInitializeSizes(SimStruct *S)
{
    DTypeId type;
    real_T declared;
    ssSetNumSFcnParams(S, NUM_PARAMS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetSFcnParamTunable(S, P_SETTINGS, SS_PRM_TUNABLE);
    ssSetSFcnParamTunable(S, P_LABEL, SS_PRM_NOT_TUNABLE);
    declared = field(S, "data_type", SS_DOUBLE);
    type = declared >= -1 && declared <= 100 ? (DTypeId)declared : 100; /* 100: no type of ours */
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, 2);
    ssSetInputPortDirectFeedThrough(S, 0, 1);
    ssSetInputPortRequiredContiguous(S, 0, 1);
    ssSetInputPortDataType(S, 0, type);
    ssSetInputPortComplexSignal(S, 0, COMPLEX_NO);
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, NUM_OUTPUTS);
    ssSetOutputPortDataType(S, 0, type);
    ssSetNumSampleTimes(S, 1);
    ssSetNumPWork(S, 1);
    ssSetSimStateCompliance(S, USE_DEFAULT_SIM_STATE);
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
    if (!mxIsStruct(ssGetSFcnParam(S, P_SETTINGS))) ssSetErrorStatus(S, "parameter 0 must be a structure");
    else if (!mxIsChar(ssGetSFcnParam(S, P_LABEL))) ssSetErrorStatus(S, "parameter 1 must be a string");
}

#define MDL_START
static void mdlStart(SimStruct *S)
{
    Instance *in = (Instance *)mxCalloc(1, sizeof(Instance));
    in->gain = field(S, "gain", 1.0);
    in->stop_at = field(S, "stop_at", -1.0);
    in->fail_update_at = field(S, "fail_update_at", -1.0);
    in->error_at = field(S, "error_at", -1.0);
    in->warn_at = field(S, "warn_at", -1.0);
    in->print_at = field(S, "print_at", -1.0);
    in->label = mxArrayToString(ssGetSFcnParam(S, P_LABEL));
    mexMakeMemoryPersistent(in);
    ssSetUserData(S, in);
    ssGetPWork(S)[0] = in;
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    Instance *in = (Instance *)ssGetUserData(S);
    const real_T *u = ssGetInputPortRealSignal(S, 0);
    real_T *y = (real_T *)ssGetOutputPortSignal(S, 0);
    if (!ssIsSampleHit(S, 0, tid)) return;
    if (in != (Instance *)ssGetPWork(S)[0]) {
        ssSetErrorStatus(S, "the user data and the pointer work vector disagree");
        return;
    }
    if (in->error_at >= 0 && ssGetT(S) >= in->error_at) mexErrMsgIdAndTxt("UserStyle:error", "%s: error_at %g reached", in->label, in->error_at);
    if (in->warn_at >= 0 && ssGetT(S) >= in->warn_at && ssIsMajorTimeStep(S)) ssWarning(S, "warn_at reached");
    if (in->print_at >= 0 && ssGetT(S) >= in->print_at && ssIsMajorTimeStep(S)) ssPrintf("print_at reached\n");
    in->calls += 1.0;
    y[Y_VALUE] = in->gain * (u[0] + u[1]);
    y[Y_CALLS] = in->calls;
    y[Y_MAJOR] = ssIsMajorTimeStep(S) ? 1.0 : 0.0;
}

#define MDL_UPDATE
static void mdlUpdate(SimStruct *S, int_T tid)
{
    const Instance *in = (const Instance *)ssGetUserData(S);
    UNUSED_ARG(tid);
    if (in->fail_update_at >= 0 && ssGetT(S) >= in->fail_update_at) {
        ssSetErrorStatus(S, "fail_update_at reached");
        return;
    }
    if (in->stop_at >= 0 && ssGetT(S) >= in->stop_at) ssSetStopRequested(S, 1);
}

static void mdlTerminate(SimStruct *S)
{
    Instance *in = (Instance *)ssGetUserData(S);
    if (!in) return;
    mxFree(in->label);
    mxFree(in);
    ssSetUserData(S, NULL);
    ssGetPWork(S)[0] = NULL;
}

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
