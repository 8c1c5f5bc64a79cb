/* The MEX entry point's prototype and the printing helpers of plug-ins. */
#ifndef KV_MEX_H
#define KV_MEX_H

#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);
int mexPrintf(const char *fmt, ...);
void mexWarnMsgTxt(const char *msg);
void mexWarnMsgIdAndTxt(const char *id, const char *fmt, ...);
/* Stops the run with `msg` as the block's error: the method that calls it
 * does not return (the glue jumps back to where the host called it, so C++
 * destructors of the frames in between do not run). */
void mexErrMsgTxt(const char *msg);
void mexErrMsgIdAndTxt(const char *id, const char *fmt, ...);
/* Memory stays until mxFree in any case: nothing to do. */
void mexMakeMemoryPersistent(void *ptr);

#ifdef __cplusplus
}
#endif

#endif
