/*
 * Level-2 S-function interface for plug-ins of the kelvarn host.
 *
 * A block source defines S_FUNCTION_NAME and S_FUNCTION_LEVEL 2, includes
 * this header, defines its mdl* methods (MDL_START, MDL_INITIALIZE_CONDITIONS,
 * MDL_UPDATE, MDL_DERIVATIVES, MDL_CHECK_PARAMETERS announce the optional
 * ones) and ends with the usual trailer that includes "simulink.c".
 *
 * Every ss* operation is a call into the host through the block record; see
 * kv_sfun_abi.h for the contract.
 */
#ifndef KV_SIMSTRUC_H
#define KV_SIMSTRUC_H

#include <math.h>
#include <string.h>
#include "kv_types.h"
#include "matrix.h"
#include "mex.h"
#include "kv_sfun_abi.h"

#define CONTINUOUS_SAMPLE_TIME ((real_T)0.0)
#define INHERITED_SAMPLE_TIME ((real_T)-1.0)
#define FIXED_IN_MINOR_STEP_OFFSET ((real_T)1.0)
#define DYNAMICALLY_SIZED (-1)

/* Option bits: the host records them and otherwise ignores them. */
#define SS_OPTION_EXCEPTION_FREE_CODE 0x00000002u
#define SS_OPTION_RUNTIME_EXCEPTION_FREE_CODE 0x00000004u
#define SS_OPTION_DISCRETE_VALUED_OUTPUT 0x00000008u
#define SS_OPTION_PLACE_ASAP 0x00000040u
#define SS_OPTION_USE_TLC_WITH_ACCELERATOR 0x00000200u
#define SS_OPTION_WORKS_WITH_CODE_REUSE 0x00020000u
#define SS_OPTION_CALL_TERMINATE_ON_EXIT 0x00800000u

/* Signal data types. The host carries double signals: a port may be
 * declared SS_DOUBLE (or left dynamically typed, which means double); any
 * other type stops the model when it is declared, with a message. */
typedef int_T DTypeId;
enum {
    SS_DOUBLE = 0,
    SS_SINGLE = 1,
    SS_INT8 = 2,
    SS_UINT8 = 3,
    SS_INT16 = 4,
    SS_UINT16 = 5,
    SS_INT32 = 6,
    SS_UINT32 = 7,
    SS_BOOLEAN = 8
};
#define DYNAMICALLY_TYPED (-1)

/* Signal complexity: real signals only. */
typedef int_T CSignal_T;
#define COMPLEX_INHERITED (-1)
#define COMPLEX_NO 0
#define COMPLEX_YES 1

/* Parameter tunability. The host never changes a dialog parameter during a
 * run, so tunable and non-tunable parameters behave alike. */
#define SS_PRM_NOT_TUNABLE 0
#define SS_PRM_TUNABLE 1
#define SS_PRM_SIM_ONLY_TUNABLE 2

/* Saving and restoring the simulation state is not a feature of the host:
 * every compliance setting is accepted and has no effect. */
typedef enum {
    SIM_STATE_COMPLIANCE_UNKNOWN = 0,
    USE_DEFAULT_SIM_STATE,
    HAS_NO_SIM_STATE,
    DISALLOW_SIM_STATE,
    USE_CUSTOM_SIM_STATE
} ssSimStateCompliance;

typedef const void *const *InputPtrsType;

#ifndef UNUSED_ARG
#define UNUSED_ARG(arg) ((void)(arg))
#endif

/* sizes and parameters */
#define ssSetNumSFcnParams(S, n) ((S)->ops->setNumSFcnParams((S), (n)))
#define ssGetNumSFcnParams(S) ((S)->ops->getNumSFcnParams((S)))
#define ssGetSFcnParamsCount(S) ((S)->ops->getSFcnParamsCount((S)))
#define ssGetSFcnParam(S, i) ((S)->ops->getSFcnParam((S), (i)))
#define ssSetNumContStates(S, n) ((S)->ops->setNumContStates((S), (n)))
#define ssGetNumContStates(S) ((S)->ops->getNumContStates((S)))
#define ssSetNumDiscStates(S, n) ((S)->ops->setNumDiscStates((S), (n)))
#define ssGetNumDiscStates(S) ((S)->ops->getNumDiscStates((S)))
#define ssSetNumInputPorts(S, n) ((S)->ops->setNumInputPorts((S), (n)))
#define ssGetNumInputPorts(S) ((S)->ops->getNumInputPorts((S)))
#define ssSetNumOutputPorts(S, n) ((S)->ops->setNumOutputPorts((S), (n)))
#define ssGetNumOutputPorts(S) ((S)->ops->getNumOutputPorts((S)))
#define ssSetInputPortWidth(S, p, w) ((S)->ops->setInputPortWidth((S), (p), (w)))
#define ssGetInputPortWidth(S, p) ((S)->ops->getInputPortWidth((S), (p)))
#define ssSetInputPortDirectFeedThrough(S, p, d) ((S)->ops->setInputPortDirectFeedThrough((S), (p), (d)))
#define ssGetInputPortDirectFeedThrough(S, p) ((S)->ops->getInputPortDirectFeedThrough((S), (p)))
#define ssSetOutputPortWidth(S, p, w) ((S)->ops->setOutputPortWidth((S), (p), (w)))
#define ssGetOutputPortWidth(S, p) ((S)->ops->getOutputPortWidth((S), (p)))
#define ssSetNumRWork(S, n) ((S)->ops->setNumWork((S), KV_WORK_REAL, (n)))
#define ssGetNumRWork(S) ((S)->ops->getNumWork((S), KV_WORK_REAL))
#define ssSetNumIWork(S, n) ((S)->ops->setNumWork((S), KV_WORK_INT, (n)))
#define ssGetNumIWork(S) ((S)->ops->getNumWork((S), KV_WORK_INT))
#define ssSetNumPWork(S, n) ((S)->ops->setNumWork((S), KV_WORK_PTR, (n)))
#define ssGetNumPWork(S) ((S)->ops->getNumWork((S), KV_WORK_PTR))
#define ssSetNumModes(S, n) ((S)->ops->setNumModes((S), (n)))
#define ssSetNumNonsampledZCs(S, n) ((S)->ops->setNumNonsampledZCs((S), (n)))
#define ssSetOptions(S, o) ((S)->ops->setOptions((S), (o)))
#define ssSetSFcnParamTunable(S, i, t) ((void)(S), (void)(i), (void)(t))
#define ssSetSimStateCompliance(S, c) ((void)(S), (void)(c))
#define ssGetOptions(S) ((S)->ops->getOptions((S)))

/* sample times */
#define ssSetNumSampleTimes(S, n) ((S)->ops->setNumSampleTimes((S), (n)))
#define ssGetNumSampleTimes(S) ((S)->ops->getNumSampleTimes((S)))
#define ssSetSampleTime(S, i, t) ((S)->ops->setSampleTime((S), (i), (t)))
#define ssGetSampleTime(S, i) ((S)->ops->getSampleTime((S), (i)))
#define ssSetOffsetTime(S, i, t) ((S)->ops->setOffsetTime((S), (i), (t)))
#define ssGetOffsetTime(S, i) ((S)->ops->getOffsetTime((S), (i)))

/* signals, states, work vectors */
#define ssGetInputPortRealSignalPtrs(S, p) ((S)->ops->getInputPortRealSignalPtrs((S), (p)))
#define ssGetOutputPortRealSignal(S, p) ((S)->ops->getOutputPortRealSignal((S), (p)))
#define ssGetOutputPortSignal(S, p) ((void *)ssGetOutputPortRealSignal((S), (p)))
#define ssGetInputPortSignalPtrs(S, p) ((InputPtrsType)ssGetInputPortRealSignalPtrs((S), (p)))
/* The elements of an input port side by side: a copy made at the call,
 * valid until the method returns (inputs do not change during a call). */
#define ssGetInputPortRealSignal(S, p) ((S)->ops->getInputPortRealSignal((S), (p)))
#define ssGetInputPortSignal(S, p) ((const void *)ssGetInputPortRealSignal((S), (p)))
#define ssSetInputPortRequiredContiguous(S, p, f) ((S)->ops->setInputPortRequiredContiguous((S), (p), (f)))
#define ssGetInputPortRequiredContiguous(S, p) ((S)->ops->getInputPortRequiredContiguous((S), (p)))
#define ssSetInputPortDataType(S, p, t) ((S)->ops->setPortDataType((S), 1, (p), (t)))
#define ssGetInputPortDataType(S, p) ((S)->ops->getPortDataType((S), 1, (p)))
#define ssSetOutputPortDataType(S, p, t) ((S)->ops->setPortDataType((S), 0, (p), (t)))
#define ssGetOutputPortDataType(S, p) ((S)->ops->getPortDataType((S), 0, (p)))
#define ssSetInputPortComplexSignal(S, p, c) ((S)->ops->setPortComplexSignal((S), 1, (p), (c)))
#define ssSetOutputPortComplexSignal(S, p, c) ((S)->ops->setPortComplexSignal((S), 0, (p), (c)))
#define ssGetContStates(S) ((S)->ops->getContStates((S)))
#define ssGetdX(S) ((S)->ops->getdX((S)))
#define ssGetRealDiscStates(S) ((S)->ops->getRealDiscStates((S)))
#define ssGetDiscStates(S) ((S)->ops->getRealDiscStates((S)))
#define ssGetRWork(S) ((S)->ops->getRWork((S)))
#define ssGetIWork(S) ((S)->ops->getIWork((S)))
#define ssGetPWork(S) ((S)->ops->getPWork((S)))

/* simulation status and messages */
#define ssGetT(S) ((S)->ops->getT((S)))
#define ssGetTStart(S) ((S)->ops->getTStart((S)))
#define ssGetTFinal(S) ((S)->ops->getTFinal((S)))
#define ssIsMajorTimeStep(S) ((S)->ops->isMajorTimeStep((S)))
#define ssIsMinorTimeStep(S) (!ssIsMajorTimeStep(S))
/* Every sample time the host runs is continuous (or inherited, which is
 * continuous here): each call of a method is a hit of each of them. */
#define ssIsSampleHit(S, sti, tid) ((void)(tid), (sti) >= 0 && (sti) < ssGetNumSampleTimes(S))
#define ssIsContinuousTask(S, tid) ((void)(S), (void)(tid), 1)
#define ssGetTaskTime(S, tid) ((void)(tid), ssGetT(S))
/* Ends the run after the present major step, whose row is written. */
#define ssSetStopRequested(S, v) ((S)->ops->setStopRequested((S), (boolean_T)(v)))
#define ssGetStopRequested(S) ((S)->ops->getStopRequested((S)))
/* One pointer of the block's own per instance, NULL until it sets one;
 * the host never reads or frees it (free it in mdlTerminate). */
#define ssSetUserData(S, p) ((S)->ops->setUserData((S), (void *)(p)))
#define ssGetUserData(S) ((S)->ops->getUserData((S)))
#define ssSetErrorStatus(S, msg) ((S)->ops->setErrorStatus((S), (msg)))
#define ssGetErrorStatus(S) ((S)->ops->getErrorStatus((S)))
#define ssGetPath(S) ((S)->ops->getPath((S)))
#define ssGetModelName(S) ((S)->ops->getModelName((S)))
#define ssWarning(S, msg) ((S)->ops->warning((S), (msg)))
#define ssPrintf mexPrintf

#endif
