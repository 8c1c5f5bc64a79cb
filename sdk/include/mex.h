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

#ifdef __cplusplus
}
#endif

#endif
