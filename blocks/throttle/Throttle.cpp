/*
 * Throttle: the expansion valve of the refrigeration cycle.
 *
 * Dialog parameters:
 *   0  structure with the field C_eev, the valve flow coefficient (m2)
 *   1  refrigerant fluid name
 * Input port 0 (width 4, direct feedthrough):
 *   0 valve opening (-), 1 inlet pressure (Pa), 2 outlet pressure (Pa),
 *   3 inlet specific enthalpy (J/kg)
 * Output port 0 (width 1):
 *   0 refrigerant mass flow through the valve (kg/s)
 *
 * Static block: no states, no work vector; one continuous sample time.
 */
#define S_FUNCTION_NAME Throttle
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

#include "dialog_parameters.h"
#include "property_binding.h"
#include "throttle_model.h"

enum Parameter { P_VALVE = 0, P_FLUID, N_PARAMETERS };
enum Input { IN_OPENING = 0, IN_P_IN, IN_P_OUT, IN_H_IN, N_INPUTS };
enum Output { OUT_MASS_FLOW = 0, N_OUTPUTS };

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, N_PARAMETERS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;

    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);
    if (!ssSetNumInputPorts(S, 1)) return;
    ssSetInputPortWidth(S, 0, N_INPUTS);
    ssSetInputPortDirectFeedThrough(S, 0, 1);
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, N_OUTPUTS);
    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetOptions(S, SS_OPTION_EXCEPTION_FREE_CODE);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_START
static void mdlStart(SimStruct *S)
{
    if (!bind_property_function(S)) return;
    check_fluid_parameter(S, P_FLUID);
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    UNUSED_ARG(tid);
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, 0);
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    const double *C_eev = struct_field_number(S, P_VALVE, "C_eev");
    if (!C_eev) return;
    const double opening = *u[IN_OPENING];
    const double p_in = *u[IN_P_IN];
    const double p_out = *u[IN_P_OUT];
    const double h_in = *u[IN_H_IN];

    char fluid[NAME_BUFFER_SIZE];
    if (!param_string(S, P_FLUID, fluid, sizeof fluid)) return;
    if (!property_function_bound(S)) return;

    const double rho_in = property_function("D", "P", p_in, "H", h_in, fluid);
    y[OUT_MASS_FLOW] = throttle_mass_flow(opening, C_eev[0], p_in, p_out, rho_in);
}

static void mdlTerminate(SimStruct *S)
{
    UNUSED_ARG(S);
}

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
