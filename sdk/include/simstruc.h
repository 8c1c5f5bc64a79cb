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
#define ssSetErrorStatus(S, msg) ((S)->ops->setErrorStatus((S), (msg)))
#define ssGetErrorStatus(S) ((S)->ops->getErrorStatus((S)))
#define ssGetPath(S) ((S)->ops->getPath((S)))
#define ssGetModelName(S) ((S)->ops->getModelName((S)))
#define ssWarning(S, msg) ((S)->ops->warning((S), (msg)))
#define ssPrintf mexPrintf

#endif
