/*
 * The binary contract between the kelvarn host and an S-function plug-in.
 *
 * A plug-in exports one symbol, mexFunction. The host registers a plug-in by
 * calling
 *
 *     mexFunction(0, NULL, 1, (const mxArray **) &reg_ptr)
 *
 * where reg_ptr points to a kvRegistration whose first word is
 * KV_REGISTRATION_MAGIC (no mxArray starts with that word). The entry glue
 * checks the magic, keeps the host's operation tables, and fills in the
 * ABI version, the S-function name and level, and the block's methods; a
 * method the block does not define stays NULL. Any other call of
 * mexFunction is ignored.
 *
 * Afterwards the host calls the methods directly with block records
 * (SimStruct) of its own making. Every ss* operation of a block is a call
 * through S->ops, so the record's layout is the host's business alone.
 */
#ifndef KV_SFUN_ABI_H
#define KV_SFUN_ABI_H

#include <stdarg.h>
#include "kv_types.h"
#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_REGISTRATION_MAGIC 0x4B565247u /* "KVRG" */
#define KV_ABI_VERSION 3

typedef struct SimStruct_tag SimStruct;
typedef const real_T *const *InputRealPtrsType;

typedef struct kvHostOps {
    /* sizes and parameters */
    void (*setNumSFcnParams)(SimStruct *S, int_T n);
    int_T (*getNumSFcnParams)(SimStruct *S);
    int_T (*getSFcnParamsCount)(SimStruct *S);
    const mxArray *(*getSFcnParam)(SimStruct *S, int_T index);
    void (*setNumContStates)(SimStruct *S, int_T n);
    int_T (*getNumContStates)(SimStruct *S);
    void (*setNumDiscStates)(SimStruct *S, int_T n);
    int_T (*getNumDiscStates)(SimStruct *S);
    boolean_T (*setNumInputPorts)(SimStruct *S, int_T n);
    int_T (*getNumInputPorts)(SimStruct *S);
    boolean_T (*setNumOutputPorts)(SimStruct *S, int_T n);
    int_T (*getNumOutputPorts)(SimStruct *S);
    boolean_T (*setInputPortWidth)(SimStruct *S, int_T port, int_T width);
    int_T (*getInputPortWidth)(SimStruct *S, int_T port);
    void (*setInputPortDirectFeedThrough)(SimStruct *S, int_T port, int_T dft);
    int_T (*getInputPortDirectFeedThrough)(SimStruct *S, int_T port);
    boolean_T (*setOutputPortWidth)(SimStruct *S, int_T port, int_T width);
    int_T (*getOutputPortWidth)(SimStruct *S, int_T port);
    void (*setNumWork)(SimStruct *S, int_T kind, int_T n); /* kind: KV_WORK_* */
    int_T (*getNumWork)(SimStruct *S, int_T kind);
    void (*setNumModes)(SimStruct *S, int_T n);
    void (*setNumNonsampledZCs)(SimStruct *S, int_T n);
    void (*setOptions)(SimStruct *S, uint_T options);
    uint_T (*getOptions)(SimStruct *S);
    /* sample times */
    void (*setNumSampleTimes)(SimStruct *S, int_T n);
    int_T (*getNumSampleTimes)(SimStruct *S);
    void (*setSampleTime)(SimStruct *S, int_T index, time_T period);
    time_T (*getSampleTime)(SimStruct *S, int_T index);
    void (*setOffsetTime)(SimStruct *S, int_T index, time_T offset);
    time_T (*getOffsetTime)(SimStruct *S, int_T index);
    /* signals, states, work vectors */
    InputRealPtrsType (*getInputPortRealSignalPtrs)(SimStruct *S, int_T port);
    real_T *(*getOutputPortRealSignal)(SimStruct *S, int_T port);
    real_T *(*getContStates)(SimStruct *S);
    real_T *(*getdX)(SimStruct *S);
    real_T *(*getRealDiscStates)(SimStruct *S);
    real_T *(*getRWork)(SimStruct *S);
    int_T *(*getIWork)(SimStruct *S);
    void **(*getPWork)(SimStruct *S);
    /* simulation status */
    time_T (*getT)(SimStruct *S);
    time_T (*getTStart)(SimStruct *S);
    time_T (*getTFinal)(SimStruct *S);
    boolean_T (*isMajorTimeStep)(SimStruct *S);
    void (*setErrorStatus)(SimStruct *S, const char *msg);
    const char *(*getErrorStatus)(SimStruct *S);
    const char *(*getPath)(SimStruct *S);
    const char *(*getModelName)(SimStruct *S);
    void (*warning)(SimStruct *S, const char *msg);
    int (*vprintf)(const char *fmt, va_list ap);
    /* per-instance data of the block's own, and ending a run */
    void (*setUserData)(SimStruct *S, void *data);
    void *(*getUserData)(SimStruct *S);
    void (*setStopRequested)(SimStruct *S, boolean_T stop);
    boolean_T (*getStopRequested)(SimStruct *S);
    /* an input port's elements side by side, as they are at the call */
    const real_T *(*getInputPortRealSignal)(SimStruct *S, int_T port);
    void (*setInputPortRequiredContiguous)(SimStruct *S, int_T port, int_T flag);
    int_T (*getInputPortRequiredContiguous)(SimStruct *S, int_T port);
    /* port data types and complexity: doubles and real signals only;
     * `input` is 1 for an input port, 0 for an output port */
    boolean_T (*setPortDataType)(SimStruct *S, int_T input, int_T port, int_T dtype);
    int_T (*getPortDataType)(SimStruct *S, int_T input, int_T port);
    boolean_T (*setPortComplexSignal)(SimStruct *S, int_T input, int_T port, int_T complexity);
    /* the folder against which the block resolves relative paths of the
     * libraries it loads (kvLoadLibraryIn), or NULL for the current folder */
    const char *(*getLibraryBase)(SimStruct *S);
} kvHostOps;

enum { KV_WORK_REAL = 0, KV_WORK_INT = 1, KV_WORK_PTR = 2 };

typedef struct kvMxOps {
    mxArray *(*getField)(const mxArray *pa, mwIndex index, const char *name);
    double *(*getPr)(const mxArray *pa);
    int (*getString)(const mxArray *pa, char *buf, mwSize buflen);
    mwSize (*getNumberOfElements)(const mxArray *pa);
    mwSize (*getM)(const mxArray *pa);
    mwSize (*getN)(const mxArray *pa);
    mxClassID (*getClassID)(const mxArray *pa);
    int (*getNumberOfFields)(const mxArray *pa);
    const char *(*getFieldNameByNumber)(const mxArray *pa, int n);
    int (*getFieldNumber)(const mxArray *pa, const char *name);
} kvMxOps;

/* The record every host call goes through. */
struct SimStruct_tag {
    const kvHostOps *ops;
    void *host; /* the host's own per-instance data */
};

typedef struct kvMethods {
    void (*initializeSizes)(SimStruct *S);
    void (*initializeSampleTimes)(SimStruct *S);
    void (*checkParameters)(SimStruct *S);
    void (*start)(SimStruct *S);
    void (*initializeConditions)(SimStruct *S);
    void (*outputs)(SimStruct *S, int_T tid);
    void (*update)(SimStruct *S, int_T tid);
    void (*derivatives)(SimStruct *S);
    void (*terminate)(SimStruct *S);
} kvMethods;

typedef struct kvRegistration {
    uint32_t magic;              /* in: KV_REGISTRATION_MAGIC */
    int32_t hostAbiVersion;      /* in: KV_ABI_VERSION of the host */
    const kvHostOps *hostOps;    /* in */
    const kvMxOps *mxOps;        /* in */
    int32_t abiVersion;          /* out: KV_ABI_VERSION of the plug-in */
    int32_t sfunctionLevel;      /* out: S_FUNCTION_LEVEL */
    const char *sfunctionName;   /* out: S_FUNCTION_NAME as a string */
    kvMethods methods;           /* out */
} kvRegistration;

#ifdef __cplusplus
}
#endif

#endif
