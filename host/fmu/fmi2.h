/*
 * The C interface of an FMI 2.0 co-simulation slave: the types and the
 * functions an importer calls, declared here from the signatures the FMI 2.0
 * standard publishes. Only what a co-simulation FMU exports is declared.
 */
#ifndef KV_FMI2_H
#define KV_FMI2_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KV_FMI2_EXPORT __declspec(dllexport)
#else
/* Keeps the functions visible to the importer even if the library is built with hidden symbols by
   default. */
#define KV_FMI2_EXPORT __attribute__((visibility("default")))
#endif

/* Opaque to the importer; fmu_slave.cpp casts it back to its Instance, so only a handle from
   fmi2Instantiate that has not been freed may be passed. */
typedef void *fmi2Component;
typedef void *fmi2ComponentEnvironment;
typedef void *fmi2FMUstate;
/* In fmu_slave.cpp this is an index into the interface's variable list; a value at or past its
   size is refused. */
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
/* An int, not a C++ bool: compare it with fmi2False, since any other value counts as true. */
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char *fmi2String;
typedef char fmi2Byte;

#define fmi2True 1
#define fmi2False 0
#define KV_FMI2_TYPES_PLATFORM "default"
#define KV_FMI2_VERSION "2.0"

/* The numeric values, from 0 for fmi2OK to 5 for fmi2Pending, cross the binary interface, so the
   order must not change. */
typedef enum { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending } fmi2Status;
typedef enum { fmi2ModelExchange, fmi2CoSimulation } fmi2Type;
typedef enum { fmi2DoStepStatus, fmi2PendingStatus, fmi2LastSuccessfulTime, fmi2Terminated } fmi2StatusKind;

/* The message is a printf format with variable arguments. Literal percent signs must be doubled:
   "50%" is passed as "50%%". */
typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment, fmi2String instanceName, fmi2Status status,
                                   fmi2String category, fmi2String message, ...);
typedef void *(*fmi2CallbackAllocateMemory)(size_t nobj, size_t size);
typedef void (*fmi2CallbackFreeMemory)(void *obj);
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment, fmi2Status status);

/* The importer fills this struct, so member order and types are part of the binary interface. The
   slave copies logger and componentEnvironment during fmi2Instantiate and does not keep the
   pointer. */
typedef struct {
    const fmi2CallbackLogger logger;
    const fmi2CallbackAllocateMemory allocateMemory;
    const fmi2CallbackFreeMemory freeMemory;
    const fmi2StepFinished stepFinished;
    const fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;

/* common functions */
KV_FMI2_EXPORT const char *fmi2GetTypesPlatform(void);
KV_FMI2_EXPORT const char *fmi2GetVersion(void);
KV_FMI2_EXPORT fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                                              const fmi2String categories[]);
/* Returns null on failure, for example for an empty name, a type other than co-simulation or a
   GUID that does not match the resources. Otherwise the caller owns the instance and ends it with
   fmi2FreeInstance. */
KV_FMI2_EXPORT fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                                             fmi2String fmuResourceLocation, const fmi2CallbackFunctions *functions,
                                             fmi2Boolean visible, fmi2Boolean loggingOn);
/* Null is ignored. A run still in progress is dropped along with the instance. */
KV_FMI2_EXPORT void fmi2FreeInstance(fmi2Component c);
/* The tolerance is ignored. Without a stop time the run ends 1e9 output intervals after the start:
   with a start of 0 and an interval of 0.1 s, at 1e8 s. If this is not called, the model's own
   times apply. */
KV_FMI2_EXPORT fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance,
                                              fmi2Real startTime, fmi2Boolean stopTimeDefined, fmi2Real stopTime);
/* Only changes the state; nothing is built yet, so parameters can still be set. */
KV_FMI2_EXPORT fmi2Status fmi2EnterInitializationMode(fmi2Component c);
/* Builds the run if no output query has done so, or again if a parameter changed since; model
   errors can therefore first appear here. */
KV_FMI2_EXPORT fmi2Status fmi2ExitInitializationMode(fmi2Component c);
KV_FMI2_EXPORT fmi2Status fmi2Terminate(fmi2Component c);
KV_FMI2_EXPORT fmi2Status fmi2Reset(fmi2Component c);
/* Reading an output may do work: it builds the run during initialization, and recomputes outputs
   while stepping if an input has changed. Inputs and parameters come from the stored values. */
KV_FMI2_EXPORT fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]);
/* With nvr = 0 the Integer, Boolean and String calls return fmi2OK, so an importer may pass empty
   lists; otherwise they report an error and leave the state alone. */
KV_FMI2_EXPORT fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer value[]);
KV_FMI2_EXPORT fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Boolean value[]);
KV_FMI2_EXPORT fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2String value[]);
/* All references and values are checked before the first is stored, so a refused call leaves no
   partial change. */
KV_FMI2_EXPORT fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]);
KV_FMI2_EXPORT fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                         const fmi2Integer value[]);
KV_FMI2_EXPORT fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                         const fmi2Boolean value[]);
KV_FMI2_EXPORT fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                        const fmi2String value[]);
/* The state functions from here to fmi2DeSerializeFMUstate report an error, so an importer cannot
   roll back a step. */
KV_FMI2_EXPORT fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate *state);
KV_FMI2_EXPORT fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate state);
KV_FMI2_EXPORT fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate *state);
KV_FMI2_EXPORT fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate state, size_t *size);
KV_FMI2_EXPORT fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate state, fmi2Byte serializedState[],
                                                size_t size);
KV_FMI2_EXPORT fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte serializedState[], size_t size,
                                                  fmi2FMUstate *state);
KV_FMI2_EXPORT fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference vUnknown_ref[],
                                                       size_t nUnknown, const fmi2ValueReference vKnown_ref[],
                                                       size_t nKnown, const fmi2Real dvKnown[], fmi2Real dvUnknown[]);

/* co-simulation */
KV_FMI2_EXPORT fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                      const fmi2Integer order[], const fmi2Real value[]);
KV_FMI2_EXPORT fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                                       const fmi2Integer order[], fmi2Real value[]);
/* The given point must match the slave's time within a small fraction of the output interval, but
   the step runs from the slave's own time. fmi2Discard means that a block stopped the run before
   the step's end. */
KV_FMI2_EXPORT fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint,
                                     fmi2Real communicationStepSize, fmi2Boolean noSetFMUStatePriorToCurrentPoint);
KV_FMI2_EXPORT fmi2Status fmi2CancelStep(fmi2Component c);
KV_FMI2_EXPORT fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind s, fmi2Status *value);
/* Answers only fmi2LastSuccessfulTime, which tells how far a discarded step got; before a run
   exists it is the start time. */
KV_FMI2_EXPORT fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real *value);
KV_FMI2_EXPORT fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind s, fmi2Integer *value);
/* Answers only fmi2Terminated: true once a run exists and has finished. */
KV_FMI2_EXPORT fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean *value);
KV_FMI2_EXPORT fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind s, fmi2String *value);

#ifdef __cplusplus
}
#endif

#endif
