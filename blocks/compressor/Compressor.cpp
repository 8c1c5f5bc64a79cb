/*
 * Compressor: the positive-displacement compressor of the refrigeration
 * cycle. Finds the suction pressure at which the compressor delivers the
 * demanded mass flow, and gives the discharge enthalpy and the power.
 *
 * Dialog parameters:
 *   0  structure with the fields
 *        a       constant term of the power (W)
 *        b       factor on the isentropic compression power (-)
 *        c       clearance ratio of the volumetric efficiency (-)
 *        St      swept volume (m3 per revolution)
 *        UA_vsc  heat-loss conductance to the surroundings (W/K)
 *   1  refrigerant fluid name
 *   2  starting guess of the suction pressure (Pa)
 * Input port 0 (width 5, direct feedthrough):
 *   0 speed (rev/s), 1 discharge pressure (Pa), 2 demanded mass flow (kg/s),
 *   3 suction enthalpy (J/kg), 4 temperature of the surroundings (K)
 * Output port 0 (width 3):
 *   0 suction pressure (Pa; -1 when the search fails), 1 discharge enthalpy
 *   (J/kg), 2 power (W)
 * RWork[0]: where the suction-pressure search starts: the guess of
 *   parameter 2 at initialisation, then the answer of the last output call
 *   whose search succeeded.
 * IWork[0]: 1 once the block has warned of wet suction (once per run).
 *
 * Static block: no states; one continuous sample time.
 */
#define S_FUNCTION_NAME Compressor
#define S_FUNCTION_LEVEL 2

#include "simstruc.h"

#include <sstream>

#include "compressor_model.h"
#include "dialog_parameters.h"
#include "property_binding.h"

enum Parameter { P_COMPRESSOR = 0, P_FLUID, P_SUCTION_GUESS, N_PARAMETERS };
enum Input { IN_SPEED = 0, IN_P_DISCHARGE, IN_MASS_FLOW, IN_H_SUCTION, IN_T_AMBIENT, N_INPUTS };
enum Output { OUT_P_SUCTION = 0, OUT_H_DISCHARGE, OUT_POWER, N_OUTPUTS };
enum RWorkIndex { RW_SUCTION_GUESS = 0, N_RWORK };
enum IWorkIndex { IW_WARNED_WET = 0, N_IWORK };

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
    ssSetNumRWork(S, N_RWORK);
    ssSetNumIWork(S, N_IWORK);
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

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct *S)
{
    const double *guess = param_number(S, P_SUCTION_GUESS);
    if (!guess) return;
    ssGetRWork(S)[RW_SUCTION_GUESS] = guess[0];
    ssGetIWork(S)[IW_WARNED_WET] = 0;
}

// Once per run and block: the suction enthalpy is at or below that of
// saturated vapour at the suction pressure found, so the compressor would
// draw liquid with its vapour. The model (suction density of the mixture,
// cv/cp of saturated vapour, an isentropic compression) has no meaning for
// it, and in a cycle it is where the evaporator floods. The host names the
// block in front of the message.
static void warn_if_wet_suction(SimStruct *S, const CompressorInputs &in, double Ps, const char *fluid)
{
    int_T *warned = &ssGetIWork(S)[IW_WARNED_WET];
    if (*warned || !(in.m > 0.0) || !(Ps > 0.0)) return;
    const double h_v = property_function("H", "P", Ps, "Q", 1.0, fluid);
    if (!(in.h_s < h_v)) return; // superheated or saturated vapour (or no number to compare)
    *warned = 1;
    const double h_l = property_function("H", "P", Ps, "Q", 0.0, fluid);
    std::ostringstream msg;
    msg << "at t = " << ssGetT(S) << " s the suction is wet: h_suc = " << in.h_s
        << " J/kg (input port 0 element 3) is below the saturated vapour's " << h_v << " J/kg at the suction pressure "
        << Ps / 1e5 << " bar";
    if (h_v > h_l) msg << " (quality " << (in.h_s - h_l) / (h_v - h_l) << ")";
    msg << ": the compressor would draw liquid, which its model does not cover. Behind an evaporator this means it "
           "floods: close the expansion valve or raise the compressor speed. Later calls with wet suction are not "
           "reported.";
    const std::string text = msg.str();
    ssWarning(S, text.c_str());
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    UNUSED_ARG(tid);
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, 0);
    real_T *y = ssGetOutputPortRealSignal(S, 0);

    const double *a, *b, *c, *St, *UA_vsc;
    const NumberField fields[] = {{"a", &a}, {"b", &b}, {"c", &c}, {"St", &St}, {"UA_vsc", &UA_vsc}};
    if (!struct_field_numbers(S, P_COMPRESSOR, fields)) return;
    const CompressorParameters p = {a[0], b[0], c[0], St[0], UA_vsc[0]};

    CompressorInputs in;
    in.N = *u[IN_SPEED];
    in.Pd = *u[IN_P_DISCHARGE];
    in.m = *u[IN_MASS_FLOW];
    in.h_s = *u[IN_H_SUCTION];
    in.T_amb = *u[IN_T_AMBIENT];

    char fluid[NAME_BUFFER_SIZE];
    if (!param_string(S, P_FLUID, fluid, sizeof fluid)) return;
    if (!property_function_bound(S)) return;

    // The search starts where the last one ended (the suction pressure
    // moves little from one call to the next) and, should that fail, from
    // the guess of parameter 2.
    real_T *start = &ssGetRWork(S)[RW_SUCTION_GUESS];
    const double *guess = param_number(S, P_SUCTION_GUESS);
    if (!guess) return;
    const CompressorOutputs out = compressor_outputs_from(p, in, *start, guess[0], fluid, property_function);
    if (out.Ps != SUCTION_SEARCH_FAILED) *start = out.Ps;
    warn_if_wet_suction(S, in, out.Ps, fluid);
    y[OUT_P_SUCTION] = out.Ps;
    y[OUT_H_DISCHARGE] = out.h_dis;
    y[OUT_POWER] = out.W;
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
