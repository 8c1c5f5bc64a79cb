/*
 * Evaporator: the brazed-plate evaporator of the refrigeration cycle. The
 * refrigerant evaporates, and may leave superheated, while a secondary fluid
 * gives up heat to it. Solved afresh at every output call.
 *
 * Dialog parameters:
 *   0  structure with the fields
 *        N_placas             number of plates (-)
 *        medidaF1, medidaC, medidaD, medidaF, medidaG
 *                             dimensions of the exchanger (m)
 *        peso_intercambiador  mass of the exchanger (kg)
 *        peso_placa           mass of one plate (kg)
 *        densidad_material    density of the plate material (kg/m3)
 *        alfa1                heat-transfer coefficient, two-phase zone (W/(m2 K))
 *        alfa2                heat-transfer coefficient, superheated zone (W/(m2 K))
 *        tipo_intercambiador  "PLATE_1_1_CU_1" (counterflow) or
 *                             "CRO_UNMIX_MIX_1" (cross-flow)
 *   1  refrigerant fluid name
 *   2  secondary-fluid name; "Glicol_propio" gives a fixed specific heat
 *   3  initial outlet enthalpy memory (J/kg)
 * Input port 0 (width 6, direct feedthrough):
 *   0 refrigerant inlet enthalpy (J/kg), 1 refrigerant mass flow (kg/s),
 *   2 refrigerant pressure (Pa), 3 secondary inlet temperature (K),
 *   4 secondary mass flow (kg/s), 5 secondary pressure (Pa)
 * Output port 0 (width 11):
 *   0 h_l (J/kg), 1 h_v (J/kg), 2 dew temperature (K), 3 two-phase share of
 *   the area (-), 4 two-phase heat flow (W), 5 superheated heat flow (W),
 *   6 secondary temperature after the superheated zone (K), 7 secondary
 *   outlet temperature (K), 8 zone code (-), 9 outlet enthalpy (J/kg),
 *   10 outlet superheat (K)
 * RWork: 0 mean channel gap (m), 1 heat-transfer area (m2), 2 volume of the
 *   channels of one fluid (m3), 3 outlet enthalpy of the last output call (J/kg)
 * IWork: 0 set once the block has warned that an output call had no
 *   physical solution (one warning per run and block)
 * PWork: 0 the block's own parameter record (pointers into its dialog
 *   parameters and its exchanger type), so that every Evaporator of a model
 *   keeps its own
 *
 * Static block: no states; one continuous sample time.
 */
#define S_FUNCTION_NAME Evaporator
#define S_FUNCTION_LEVEL 2

#include <cmath>
#include <sstream>
#include <string>

#include "simstruc.h"

#include "block_messages.h"
#include "dialog_parameters.h"
#include "evaporator_geometry.h"
#include "evaporator_model.h"
#include "property_binding.h"

enum Parameter { P_EXCHANGER = 0, P_REFRIGERANT, P_SECONDARY, P_H_OUT_INITIAL, N_PARAMETERS };
enum Input { IN_H_IN = 0, IN_M_R, IN_P, IN_T_SI, IN_M_S, IN_P_S, N_INPUTS };
enum Output {
    OUT_H_L = 0,
    OUT_H_V,
    OUT_T_DEW,
    OUT_F_TP,
    OUT_Q_TP,
    OUT_Q_SH,
    OUT_T_MID,
    OUT_T_SO,
    OUT_ZONE,
    OUT_H_OUT,
    OUT_DT_SH,
    N_OUTPUTS
};
enum RWorkIndex { RW_GAP = 0, RW_AREA, RW_VOLUME, RW_H_OUT, N_RWORK };
enum IWorkIndex { IW_WARNED = 0, N_IWORK };
enum PWorkIndex { PW_RECORD = 0, N_PWORK };

// The block's parameter record, created by its first initialisation.
static EvapRecord *block_record(SimStruct *S)
{
    return static_cast<EvapRecord *>(ssGetPWork(S)[PW_RECORD]);
}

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
    ssSetNumPWork(S, N_PWORK);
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
    if (!check_fluid_parameter(S, P_REFRIGERANT)) return;
    check_fluid_parameter(S, P_SECONDARY, RESERVED_SECONDARY_FLUID);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct *S)
{
    real_T *rwork = ssGetRWork(S);
    const double *h_out_initial = param_number(S, P_H_OUT_INITIAL);
    if (!h_out_initial) return;
    rwork[RW_H_OUT] = h_out_initial[0];
    ssGetIWork(S)[IW_WARNED] = 0;

    // The record of this block, reused when the block is initialised again.
    void **pwork = ssGetPWork(S);
    if (!pwork[PW_RECORD]) pwork[PW_RECORD] = new EvapRecord();
    EvapRecord &Evap = *block_record(S);
    Evap = EvapRecord();

    const NumberField geometry[] = {
        {"N_placas", &Evap.N_placas},
        {"medidaF1", &Evap.medidaF1},
        {"medidaC", &Evap.medidaC},
        {"medidaD", &Evap.medidaD},
        {"medidaF", &Evap.medidaF},
        {"medidaG", &Evap.medidaG},
        {"peso_intercambiador", &Evap.peso_intercambiador},
        {"peso_placa", &Evap.peso_placa},
        {"densidad_material", &Evap.densidad_material},
    };
    if (!struct_field_numbers(S, P_EXCHANGER, geometry)) return;

    const PlateGeometry g = plate_geometry(*Evap.N_placas, *Evap.medidaF1, *Evap.medidaC, *Evap.medidaD,
                                           *Evap.medidaF, *Evap.medidaG, *Evap.peso_intercambiador,
                                           *Evap.peso_placa, *Evap.densidad_material);
    rwork[RW_GAP] = g.gap;
    rwork[RW_AREA] = g.area;
    rwork[RW_VOLUME] = g.volume;

    // Fewer than three plates, or C <= 2 F1, leave no heat-transfer area:
    // every output would be a number without meaning.
    if (!(std::isfinite(g.area) && g.area > 0.0)) {
        std::ostringstream msg;
        msg << "dialog parameter 0: the plate geometry gives a heat-transfer area of " << g.area
            << " m2 (N_placas = " << *Evap.N_placas << ", medidaC = " << *Evap.medidaC << ", medidaD = " << *Evap.medidaD
            << ", medidaF1 = " << *Evap.medidaF1 << "); an evaporator needs at least 3 plates and medidaC > 2 medidaF1";
        set_block_error(S, msg.str());
    }
}

// Once per run and block: the output call at this time had no physical
// solution, and its outputs are those of the stored outlet enthalpy. The
// host names the block in front of the message.
static void warn_no_solution(SimStruct *S, const EvaporatorInputs &in, const EvaporatorReport &report,
                             const EvaporatorOutputs &o)
{
    const double h_out = o.h_out;
    int_T *warned = &ssGetIWork(S)[IW_WARNED];
    if (*warned) return;
    *warned = 1;
    std::ostringstream msg;
    msg.precision(10);
    msg << "at t = " << ssGetT(S) << " s: no physical outlet state ("
        << (report.no_solution ? report.no_solution : "no outlet enthalpy meets both balances") << "; h_in = " << in.h_in
        << " J/kg, m_r = " << in.m_r << " kg/s, P = " << in.P << " Pa, T_si = " << in.T_si << " K, m_s = " << in.m_s
        << " kg/s); the outputs are those of the stored outlet enthalpy " << h_out
        << " J/kg, whose zones pass Q_tp + Q_sh = " << o.Q_tp + o.Q_sh << " W against m_r (h_out - h_in) = "
        << in.m_r * (h_out - in.h_in)
        << " W: outputs that do not balance, to be taken as no result for as long as they last. Later calls "
           "without a physical solution are not reported.";
    const std::string text = msg.str();
    ssWarning(S, text.c_str());
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    UNUSED_ARG(tid);
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, 0);
    real_T *y = ssGetOutputPortRealSignal(S, 0);
    real_T *rwork = ssGetRWork(S);
    EvapRecord *record = block_record(S);
    if (!record) {
        set_block_error(S, "mdlOutputs was called before mdlInitializeConditions: the block has no parameter record");
        return;
    }
    EvapRecord &Evap = *record;

    const NumberField coefficients[] = {{"alfa1", &Evap.alfa1}, {"alfa2", &Evap.alfa2}};
    if (!struct_field_numbers(S, P_EXCHANGER, coefficients)) return;
    if (!exchanger_type_field(S, P_EXCHANGER, "tipo_intercambiador", Evap.tipo_intercambiador,
                              sizeof Evap.tipo_intercambiador))
        return;

    EvaporatorInputs in;
    in.h_in = *u[IN_H_IN];
    in.m_r = *u[IN_M_R];
    in.P = *u[IN_P];
    in.T_si = *u[IN_T_SI];
    in.m_s = *u[IN_M_S];
    in.P_s = *u[IN_P_S];

    char refrigerant[NAME_BUFFER_SIZE];
    if (!param_string(S, P_REFRIGERANT, refrigerant, sizeof refrigerant)) return;
    char secondary[NAME_BUFFER_SIZE];
    if (!param_string(S, P_SECONDARY, secondary, sizeof secondary)) return;
    if (!property_function_bound(S)) return;

    const EvaporatorCase c = prepare_evaporator(in, rwork[RW_AREA], refrigerant, secondary, Evap, property_function);
    EvaporatorReport report;
    const EvaporatorOutputs o = evaporator_outputs(c, rwork[RW_H_OUT], &report);
    if (report.path != EvaporatorPath::non_finite_input) rwork[RW_H_OUT] = o.h_out;
    if (report.path == EvaporatorPath::fallback) warn_no_solution(S, in, report, o);

    y[OUT_H_L] = o.h_l;
    y[OUT_H_V] = o.h_v;
    y[OUT_T_DEW] = o.T_dew;
    y[OUT_F_TP] = o.f_tp;
    y[OUT_Q_TP] = o.Q_tp;
    y[OUT_Q_SH] = o.Q_sh;
    y[OUT_T_MID] = o.T_mid;
    y[OUT_T_SO] = o.T_so;
    y[OUT_ZONE] = o.zone;
    y[OUT_H_OUT] = o.h_out;
    y[OUT_DT_SH] = o.dT_sh;
}

static void mdlTerminate(SimStruct *S)
{
    void **pwork = ssGetPWork(S);
    delete static_cast<EvapRecord *>(pwork[PW_RECORD]);
    pwork[PW_RECORD] = nullptr;
}

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
