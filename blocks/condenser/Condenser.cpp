/*
 * Condenser: a tube condenser of the refrigeration cycle as a moving-boundary
 * model. The refrigerant path is divided into a vapour zone (length fraction
 * L1), a two-phase zone (1 - L1 - L3) and a liquid zone (L3); a secondary
 * fluid (air or water) takes the heat. Five continuous states, integrated by
 * the host, and an operating mode (1 three zones, 2 two zones).
 *
 * Dialog parameters:
 *   0  structure with the fields
 *        N_pasos, N_tubos     tube passes, tubes per pass (-)
 *        L_tubos, D_tubos     tube length, tube inner diameter (m)
 *        kperd                read, not used
 *        alfa1, alfa2, alfa3  heat-transfer coefficients of the vapour, two-phase
 *                             and liquid zone (W/(m2 K))
 *        tipo_intercambiador  "CRO_UNMIX_MIX_1" (cross-flow) or
 *                             "PLATE_1_1_CU_1" (counterflow)
 *   1  refrigerant fluid name
 *   2  secondary-fluid name
 *   3  structure of initial conditions: Condenser_L1_inicial (-),
 *      Condenser_P_inicial (Pa), Condenser_h3_inicial (J/kg),
 *      Condenser_L3_inicial (-), Condenser_gamma_inicial (-), Condenser_mode
 *   4  structure of switching and dynamics settings: Lmin (-), Lmin_gamma (-),
 *      Kh (1/s), Kgamma (read, not used)
 * Input port 0 (width 4): refrigerant mass flow in, mass flow out (kg/s),
 *   inlet enthalpy (J/kg), inlet pressure (Pa)
 * Input port 1 (width 3): secondary inlet temperature (K), mass flow (kg/s),
 *   pressure (Pa)
 * Output ports: 0 the 21 zone-model results (condenser_model.h), 1 the five
 *   states, 2 the five state derivatives, 3 the operating mode
 * States: L1 (-), P mean pressure (Pa), h3 liquid-zone outlet enthalpy (J/kg),
 *   L3 (-), gamma mean void fraction of the two-phase zone (-)
 * RWork: see RWorkIndex. PWork 0: the block's own parameter record.
 */
#define S_FUNCTION_NAME Condenser
#define S_FUNCTION_LEVEL 2

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>

#include "simstruc.h"

#include "block_messages.h"
#include "condenser_diagnosis.h"
#include "condenser_dynamics.h"
#include "condenser_model.h"
#include "dialog_parameters.h"
#include "property_binding.h"

enum Parameter { P_GEOMETRY = 0, P_REFRIGERANT, P_SECONDARY, P_INITIAL, P_SETTINGS, N_PARAMETERS };
enum InputPort { IN_REFRIGERANT = 0, IN_SECONDARY, N_INPUT_PORTS };
enum OutputPort { OUT_MAIN = 0, OUT_STATES, OUT_DERIVATIVES, OUT_MODE, N_OUTPUT_PORTS };
enum { N_DISC_STATES = 1, OUT_MODE_WIDTH = 1 };

// Real work vector (per block):
//   RW_STATES ..+4       the states as at the last output call
//   RW_OUTPUTS ..+17     main-output elements 0-17 of the last output call
//   RW_OUTPUTS_USED ..+1 main-output elements 18 and 19 of the last output
//                        call (the L1 and gamma the zone model used), so that
//                        RW_OUTPUTS ..+19 hold elements 0-19 in order
//   RW_DERIVATIVES ..+4  the state derivatives of the last derivative call
//   RW_INLET ..+3        refrigerant inlet at the last update: mean mass flow
//                        twice, inlet enthalpy, inlet pressure
//   60                   not used
//   RW_SECONDARY ..+2    secondary inlet at the last update: T_si, m_s, P_s
//   RW_UPDATE_TIME       time of the last update (NaN before the first)
//   RW_DRIFT ..+1        the inputs' share of the zones' mass and energy
//                        change that the rates leave out (kg/s, W)
//   RW_CARRY ..+1        what the inputs changed and the rates have not yet
//                        made up (kg, J)
enum RWorkIndex {
    RW_STATES = 0,
    RW_OUTPUTS = 10,
    N_RW_OUTPUTS = 18,
    RW_OUTPUTS_USED = RW_OUTPUTS + Y_L1_USED,
    RW_DERIVATIVES = 40,
    RW_INLET = 50,
    N_RW_INLET = 4,
    RW_SECONDARY = 61,
    RW_UPDATE_TIME = 64,
    RW_DRIFT = 65,
    RW_CARRY = 67,
    N_RWORK = 70
};
// PWork 0: the block's parameter record; 1: the rates' system of the last
// rates computed and what it was computed from.
enum PWorkIndex { PW_PARAMETERS = 0, PW_RATES, N_PWORK };
// Integer work vector, once per run: 1 once the block has warned that the
// vapour zone does not fit the tube; 1 once it has warned that its mode
// selects no model.
// 1 once it has warned of outputs or rates that are not numbers; 1 once it
// has warned that the two zones' void fraction left (0, 1).
enum IWorkIndex {
    IW_VAPOUR_ZONE_WARNED = 0,
    IW_DEAD_MODE_WARNED,
    IW_NOT_FINITE_WARNED,
    IW_VOID_FRACTION_WARNED,
    N_IWORK
};

// Work values before the first output call and the first update.
static const double RW_OUTPUTS_INITIAL[N_RW_OUTPUTS] = {250000, 303.15, 0.5,    1200, 323.15, 0.84,
                                                        333.15, 328.15, 325.15, 430000, 425000, 0.6,
                                                        300,    700,    3,      300,  700,    0};
static const double RW_INLET_INITIAL[N_RW_INLET] = {0.0056, 0.0056, 430000, 1740000};

// The block's parameter record, created by its first initialisation.
static CondenserParameters *block_parameters(SimStruct *S)
{
    return static_cast<CondenserParameters *>(ssGetPWork(S)[PW_PARAMETERS]);
}

// The rates' system (condenser_dynamics.h) of the last rates computed, and
// its key: the mode, the states, both inputs and the main output it was
// computed from. The rates are a function of these and of the inputs'
// make-up alone; with the same key the block solves the system again for
// the make-up of the moment (at a major step, after the update).
enum { N_RATE_KEY = 1 + N_CONDENSER_STATES + N_REFRIGERANT_INPUTS + N_SECONDARY_INPUTS + N_CONDENSER_OUTPUTS };
struct KeptRates {
    bool valid = false;
    double key[N_RATE_KEY] = {};
    RateSystem system;
};

static KeptRates *kept_rates(SimStruct *S) { return static_cast<KeptRates *>(ssGetPWork(S)[PW_RATES]); }

// Numeric fields of a parameter structure and the members of the block's
// record that keep their values.
struct RecordField {
    const char *name;
    double CondenserParameters::*value;
};
// Reads the fields with the shared table reader and copies their values
// into the record: each block keeps its own.
template <std::size_t N>
static bool read_record_fields(SimStruct *S, int param, CondenserParameters &p, const RecordField (&fields)[N])
{
    const double *values[N];
    NumberField table[N];
    for (std::size_t i = 0; i < N; ++i) table[i] = {fields[i].name, &values[i]};
    if (!struct_field_numbers(S, param, table)) return false;
    for (std::size_t i = 0; i < N; ++i) p.*fields[i].value = values[i][0];
    return true;
}

static void mdlInitializeSizes(SimStruct *S)
{
    ssSetNumSFcnParams(S, N_PARAMETERS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;

    ssSetNumContStates(S, N_CONDENSER_STATES);
    ssSetNumDiscStates(S, N_DISC_STATES);
    if (!ssSetNumInputPorts(S, N_INPUT_PORTS)) return;
    ssSetInputPortWidth(S, IN_REFRIGERANT, N_REFRIGERANT_INPUTS);
    ssSetInputPortDirectFeedThrough(S, IN_REFRIGERANT, 1);
    ssSetInputPortWidth(S, IN_SECONDARY, N_SECONDARY_INPUTS);
    ssSetInputPortDirectFeedThrough(S, IN_SECONDARY, 1);
    if (!ssSetNumOutputPorts(S, N_OUTPUT_PORTS)) return;
    ssSetOutputPortWidth(S, OUT_MAIN, N_CONDENSER_OUTPUTS);
    ssSetOutputPortWidth(S, OUT_STATES, N_CONDENSER_STATES);
    ssSetOutputPortWidth(S, OUT_DERIVATIVES, N_CONDENSER_STATES);
    ssSetOutputPortWidth(S, OUT_MODE, OUT_MODE_WIDTH);
    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, N_RWORK);
    ssSetNumPWork(S, N_PWORK);
    ssSetNumIWork(S, N_IWORK);
    ssSetOptions(S, SS_OPTION_EXCEPTION_FREE_CODE);
}

static void mdlInitializeSampleTimes(SimStruct *S)
{
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct *S)
{
    // 1. The property function.
    if (!bind_property_function(S)) return;

    // The record of this block, reused when the block is initialised again.
    void **pwork = ssGetPWork(S);
    if (!pwork[PW_PARAMETERS]) pwork[PW_PARAMETERS] = new CondenserParameters();
    CondenserParameters &p = *block_parameters(S);
    p = CondenserParameters();
    if (!pwork[PW_RATES]) pwork[PW_RATES] = new KeptRates();
    *kept_rates(S) = KeptRates();

    // 2. Geometry and heat transfer.
    static const RecordField geometry[] = {
        {"N_pasos", &CondenserParameters::N_pasos}, {"N_tubos", &CondenserParameters::N_tubos},
        {"L_tubos", &CondenserParameters::L_tubos}, {"D_tubos", &CondenserParameters::D_tubos},
        {"kperd", &CondenserParameters::kperd},     {"alfa1", &CondenserParameters::alfa1},
        {"alfa2", &CondenserParameters::alfa2},     {"alfa3", &CondenserParameters::alfa3},
    };
    if (!read_record_fields(S, P_GEOMETRY, p, geometry)) return;
    if (!exchanger_type_field(S, P_GEOMETRY, "tipo_intercambiador", p.tipo_intercambiador,
                              sizeof p.tipo_intercambiador))
        return;

    // 3. Area and volume.
    // The zone balances divide flows by rho V and heat flows scale with A:
    // an area or volume that vanishes in double arithmetic (1e-200 m of
    // diameter, 1e-300 tubes) turns the derivatives into inf or NaN, so the
    // tubes must give both well above underflow (MIN_TUBE_SIZE, the square
    // root of the smallest normal double: a product of two such factors
    // still holds its digits; any real tube is larger by a hundred orders).
    condenser_geometry(p);
    constexpr double MIN_TUBE_SIZE = 1e-150;
    const bool tubes = p.N_pasos > 0.0 && p.N_tubos > 0.0 && p.L_tubos > 0.0 && p.D_tubos > 0.0;
    const bool sized = std::isfinite(p.A) && std::isfinite(p.V) && p.A >= MIN_TUBE_SIZE && p.V >= MIN_TUBE_SIZE;
    if (!(tubes && sized)) {
        std::ostringstream msg;
        msg << "dialog parameter 0: the tubes give a heat-transfer area of " << p.A << " m2 and a volume of " << p.V
            << " m3 (N_pasos = " << p.N_pasos << ", N_tubos = " << p.N_tubos << ", L_tubos = " << p.L_tubos
            << " m, D_tubos = " << p.D_tubos << " m); "
            << (tubes ? "both must be finite and at least 1e-150 (m2, m3): tubes this small vanish in the balances"
                      : "all four must be positive");
        set_block_error(S, msg.str());
        return;
    }

    // 4. Fluid names.
    if (!param_string(S, P_REFRIGERANT, p.refrigerant, sizeof p.refrigerant)) return;
    if (!param_string(S, P_SECONDARY, p.secondary, sizeof p.secondary)) return;
    if (!check_fluid_name(S, P_REFRIGERANT, p.refrigerant)) return;
    if (!check_fluid_name(S, P_SECONDARY, p.secondary)) return;

    // 5. Settings and initial conditions.
    static const RecordField settings[] = {
        {"Lmin", &CondenserParameters::Lmin},
        {"Lmin_gamma", &CondenserParameters::Lmin_gamma},
        {"Kh", &CondenserParameters::Kh},
        {"Kgamma", &CondenserParameters::Kgamma},
    };
    if (!read_record_fields(S, P_SETTINGS, p, settings)) return;
    const double *initial[N_CONDENSER_STATES];
    const double *mode = nullptr;
    const NumberField initial_fields[] = {
        {"Condenser_L1_inicial", &initial[X_L1]},    {"Condenser_P_inicial", &initial[X_P]},
        {"Condenser_h3_inicial", &initial[X_H3]},    {"Condenser_L3_inicial", &initial[X_L3]},
        {"Condenser_gamma_inicial", &initial[X_GAMMA]}, {"Condenser_mode", &mode},
    };
    if (!struct_field_numbers(S, P_INITIAL, initial_fields)) return;
    double x0[N_CONDENSER_STATES];
    for (int i = 0; i < N_CONDENSER_STATES; ++i) x0[i] = initial[i][0];

    // A liquid zone of no length would divide by zero in the first output
    // call: it starts at Lmin, the floor the derivatives apply anyway.
    if (x0[X_L3] <= 0.0) x0[X_L3] = p.Lmin;

    // 6. States.
    real_T *x = ssGetContStates(S);
    for (int i = 0; i < N_CONDENSER_STATES; ++i) x[i] = x0[i];
    ssGetRealDiscStates(S)[0] = mode[0];

    // 7. Outputs.
    real_T *y = ssGetOutputPortRealSignal(S, OUT_MAIN);
    for (int i = 0; i < N_CONDENSER_OUTPUTS; ++i) y[i] = 0.0;
    real_T *y_states = ssGetOutputPortRealSignal(S, OUT_STATES);
    real_T *y_derivatives = ssGetOutputPortRealSignal(S, OUT_DERIVATIVES);
    for (int i = 0; i < N_CONDENSER_STATES; ++i) y_states[i] = y_derivatives[i] = 0.0;
    ssGetOutputPortRealSignal(S, OUT_MODE)[0] = mode[0];

    // 8. Work values.
    real_T *rwork = ssGetRWork(S);
    for (int i = 0; i < N_CONDENSER_STATES; ++i) {
        rwork[RW_STATES + i] = x0[i];
        rwork[RW_DERIVATIVES + i] = 0.0;
    }
    for (int i = 0; i < N_RW_OUTPUTS; ++i) rwork[RW_OUTPUTS + i] = RW_OUTPUTS_INITIAL[i];
    for (int i = 0; i < N_RW_INLET; ++i) rwork[RW_INLET + i] = RW_INLET_INITIAL[i];
    rwork[RW_OUTPUTS_USED] = x0[X_L1];
    rwork[RW_OUTPUTS_USED + 1] = x0[X_GAMMA];
    for (int i = 0; i < N_SECONDARY_INPUTS; ++i) rwork[RW_SECONDARY + i] = NAN;
    rwork[RW_UPDATE_TIME] = NAN;
    rwork[RW_DRIFT] = rwork[RW_DRIFT + 1] = 0.0;
    rwork[RW_CARRY] = rwork[RW_CARRY + 1] = 0.0;
    ssGetIWork(S)[IW_VAPOUR_ZONE_WARNED] = 0;
    ssGetIWork(S)[IW_DEAD_MODE_WARNED] = 0;
    ssGetIWork(S)[IW_NOT_FINITE_WARNED] = 0;
    ssGetIWork(S)[IW_VOID_FRACTION_WARNED] = 0;
}

// The first time in a run that the vapour-zone length found at a major
// step leaves no layout of the zones, say so, and why where the states and
// inlets show it (condenser_diagnosis.h). Between major steps only when
// `solver_point`: the rates there are not numbers, and the run may stop at
// that point before any major step finds the vapour zone too long.
static void warn_vapour_zone_once(SimStruct *S, double L1, const real_T *x, const RefrigerantInlet &r,
                                  const SecondaryInlet &s, const CondenserParameters &p, bool solver_point = false)
{
    int_T *warned = &ssGetIWork(S)[IW_VAPOUR_ZONE_WARNED];
    if (*warned || !(ssIsMajorTimeStep(S) || solver_point)) return;
    *warned = 1;
    std::ostringstream msg;
    msg << "at t = " << ssGetT(S) << " s" << (ssIsMajorTimeStep(S) ? "" : " (a point the solver tried)")
        << " the vapour-zone length solver ";
    if (L1 == SEARCH_FAILED)
        msg << "gave up (output 0 element 18 = -1)";
    else
        msg << "found the length fraction " << L1 << ", outside [0, 1 - L3] = [0, " << 1.0 - x[X_L3] << "]";
    msg << ": the outputs computed from it (output 0 elements 4, 7, 9, 11, 12, 13, 15, 16, and 6 or 8) are NaN "
           "while it lasts. Is the refrigerant entering superheated, and can the secondary fluid desuperheat it "
           "within the tubes?";
    const std::string why = vapour_zone_diagnosis(L1, x, r, s, p, property_function, ssGetT(S) == ssGetTStart(S));
    if (!why.empty()) msg << " " << why;
    ssWarning(S, msg.str().c_str());
}

// The inlets as the zones see them: the refrigerant at the mean of the
// inflow and the outflow.
static RefrigerantInlet refrigerant_inlet(SimStruct *S)
{
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, IN_REFRIGERANT);
    return {(*u[U_M_IN] + *u[U_M_OUT]) / 2.0, *u[U_H_IN], *u[U_P_IN]};
}

static SecondaryInlet secondary_inlet(SimStruct *S)
{
    InputRealPtrsType v = ssGetInputPortRealSignalPtrs(S, IN_SECONDARY);
    return {*v[U_T_SI], *v[U_M_S], *v[U_P_S]};
}

// The first time in a run that an output or a rate is not a number for
// another reason than a vapour zone that does not fit (that one has its own
// warning), at a major step or at the solver's point where the run then
// stops (the rates), say which, at what states and inlet, and, near
// the critical point, why: the property library gives no liquid or vapour
// state there (R410A's pressure-enthalpy states within 1.3 % of its
// critical pressure), and a condenser cannot reject its heat above it.
// Called at every rates computation: nothing but the scan for numbers until
// one is missing.
static void warn_not_finite_once(SimStruct *S, const real_T *y, const double rates[N_CONDENSER_STATES],
                                 const real_T *x, const CondenserParameters &p)
{
    int_T *warned = &ssGetIWork(S)[IW_NOT_FINITE_WARNED];
    if (*warned) return;
    bool all_finite = true;
    for (int i = 0; i < N_CONDENSER_OUTPUTS; ++i) all_finite = all_finite && std::isfinite(y[i]);
    for (int i = 0; i < N_CONDENSER_STATES; ++i) all_finite = all_finite && std::isfinite(rates[i]);
    if (all_finite) return;
    const RefrigerantInlet r = refrigerant_inlet(S);
    const SecondaryInlet s = secondary_inlet(S);
    // A vapour zone that does not fit has a warning of its own, given here
    // if no major step has given it yet.
    if (condenser_mode(ssGetRealDiscStates(S)[0]) == MODE_THREE_ZONE && !vapour_zone_length_fits(y[Y_L1_USED], x[X_L3])) {
        warn_vapour_zone_once(S, y[Y_L1_USED], x, r, s, p, true);
        return;
    }
    // (the lists through a stream: the plug-in exports its entry point alone)
    std::ostringstream out_list, state_list;
    for (int i = 0; i < N_CONDENSER_OUTPUTS; ++i)
        if (!std::isfinite(y[i])) out_list << (out_list.tellp() > 0 ? ", " : "") << i;
    for (int i = 0; i < N_CONDENSER_STATES; ++i)
        if (!std::isfinite(rates[i])) state_list << (state_list.tellp() > 0 ? ", " : "") << i;
    const std::string outputs = out_list.str(), states = state_list.str();
    *warned = 1;
    std::ostringstream msg;
    msg.precision(7);
    msg << "at t = " << ssGetT(S) << " s ";
    if (!outputs.empty()) msg << "output 0 elements " << outputs << (states.empty() ? " are" : " and ");
    if (!states.empty()) msg << "the rates of states " << states << " are";
    msg << " not numbers, at L1 = " << x[X_L1] << ", P = " << x[X_P] << " Pa, h3 = " << x[X_H3] << " J/kg, L3 = "
        << x[X_L3] << ", gamma = " << x[X_GAMMA] << " with p_in = " << r.P_in << " Pa, h_in = " << r.h_in
        << " J/kg, m_r = " << r.m_r << " kg/s, T_si = " << s.T_si << " K, m_s = " << s.m_s << " kg/s";
    const std::string critical = near_critical_diagnosis(x, r, p, property_function);
    if (!critical.empty()) msg << ". " << critical;
    msg << ".";
    ssWarning(S, msg.str().c_str());
}

// The first time in a run that the two zones' mean void fraction, a state,
// is found outside (0, 1) at a major step, say so, and why where the states
// and inlets show it (condenser_diagnosis.h): a two-phase zone all vapour
// (it condenses nothing) or all liquid is no mixture its balances describe,
// yet its outputs and rates stay numbers, and the run goes on from states
// with no physical meaning (the void fraction of an R32 condenser near its
// critical pressure fell to -50 before the solver's steps collapsed).
static void warn_void_fraction_once(SimStruct *S, const real_T *y, const real_T *x, const RefrigerantInlet &r,
                                    const SecondaryInlet &s, const CondenserParameters &p)
{
    int_T *warned = &ssGetIWork(S)[IW_VOID_FRACTION_WARNED];
    const double gamma = x[X_GAMMA];
    if (*warned || !ssIsMajorTimeStep(S) || !std::isfinite(gamma) || (gamma > 0.0 && gamma < 1.0)) return;
    *warned = 1;
    std::ostringstream msg;
    msg.precision(7);
    msg << "at t = " << ssGetT(S) << " s the two zones' mean void fraction gamma = " << gamma << " (state 4) is "
        << (gamma >= 1.0 ? "not below 1: the two-phase zone holds no liquid and what leaves it is vapour"
                         : "not above 0: the two-phase zone holds no vapour")
        << ", which two zones do not represent; the outputs and rates are no physical state while it lasts (at L1 = "
        << x[X_L1] << ", P = " << x[X_P] << " Pa with p_in = " << r.P_in << " Pa, h_in = " << r.h_in
        << " J/kg, T_si = " << s.T_si << " K, m_s = " << s.m_s << " kg/s). "
        << void_fraction_diagnosis(x, y, r, s, p, property_function);
    ssWarning(S, msg.str().c_str());
}

// The time over which the rates make up what the inputs changed (s).
constexpr double DRIFT_TIME = 1.0;

// The rates of the mode's model at the live states, from the main output
// of the last output call; false when the mode selects no model.
static bool mode_rates(SimStruct *S, const CondenserParameters &p, double rates[N_CONDENSER_STATES])
{
    InputRealPtrsType up = ssGetInputPortRealSignalPtrs(S, IN_REFRIGERANT);
    const double u[N_REFRIGERANT_INPUTS] = {*up[U_M_IN], *up[U_M_OUT], *up[U_H_IN], *up[U_P_IN]};
    const real_T *x = ssGetContStates(S);
    const real_T *y = ssGetOutputPortRealSignal(S, OUT_MAIN);
    const real_T *rwork = ssGetRWork(S);
    const InletDrift drift = {rwork[RW_DRIFT], rwork[RW_DRIFT + 1]};
    const double mode = ssGetRealDiscStates(S)[0];
    const CondenserMode m = condenser_mode(mode);
    if (m == MODE_DEAD) return false;
    const SecondaryInlet sec = secondary_inlet(S);

    double key[N_RATE_KEY];
    double *k = key;
    *k++ = mode;
    k = std::copy(x, x + N_CONDENSER_STATES, k);
    k = std::copy(u, u + N_REFRIGERANT_INPUTS, k);
    *k++ = sec.T_si;
    *k++ = sec.m_s;
    *k++ = sec.P_s;
    std::copy(y, y + N_CONDENSER_OUTPUTS, k);
    KeptRates &kept = *kept_rates(S);
    if (!kept.valid || std::memcmp(key, kept.key, sizeof key) != 0) {
        if (m == MODE_THREE_ZONE) three_zone_system(kept.system, x, u, sec, y, p, property_function);
        else two_zone_system(kept.system, x, u, y, p, property_function);
        std::memcpy(kept.key, key, sizeof key);
        kept.valid = true;
    }
    condenser_rates(rates, kept.system, drift);
    return true;
}

static void mdlOutputs(SimStruct *S, int_T tid)
{
    UNUSED_ARG(tid);
    if (!property_function_bound(S)) return;
    const CondenserParameters *p = block_parameters(S);
    if (!p) {
        ssSetErrorStatus(S, "the block has no parameters: mdlInitializeConditions has not run");
        return;
    }
    const real_T *x = ssGetContStates(S);
    const double mode = ssGetRealDiscStates(S)[0];

    const RefrigerantInlet r = refrigerant_inlet(S);
    const SecondaryInlet s = secondary_inlet(S);

    double results[N_ZONE_RESULTS];
    double L1_used, gamma_used;
    switch (condenser_mode(mode)) {
    case MODE_THREE_ZONE:
        L1_used = solve_vapour_zone_length(x[X_L1], x, r, s, *p, property_function);
        condenser_zone_model(L1_used, x, r, s, mode, *p, property_function, results);
        gamma_used = results[Y_GAMMA_FULL];
        if (!vapour_zone_length_fits(L1_used, x[X_L3])) {
            withhold_vapour_zone_results(results, p->tipo_intercambiador);
            warn_vapour_zone_once(S, L1_used, x, r, s, *p);
        }
        break;
    case MODE_TWO_ZONE:
        condenser_zone_model(x[X_L1], x, r, s, mode, *p, property_function, results);
        L1_used = x[X_L1];
        gamma_used = x[X_GAMMA];
        break;
    default: return; // no model: outputs and work values stay as they are
    }

    real_T *y = ssGetOutputPortRealSignal(S, OUT_MAIN);
    for (int i = 0; i < N_RW_OUTPUTS; ++i) y[i] = results[i];
    y[Y_L1_USED] = L1_used;
    y[Y_GAMMA_USED] = gamma_used;
    y[Y_P_OUT] = results[ZONE_P_OUT];

    if (condenser_mode(mode) == MODE_TWO_ZONE) warn_void_fraction_once(S, y, x, r, s, *p);

    real_T *y_states = ssGetOutputPortRealSignal(S, OUT_STATES);
    real_T *rwork = ssGetRWork(S);
    for (int i = 0; i < N_CONDENSER_STATES; ++i) y_states[i] = rwork[RW_STATES + i] = x[i];
    for (int i = 0; i < N_RW_OUTPUTS; ++i) rwork[RW_OUTPUTS + i] = y[i];
    rwork[RW_OUTPUTS_USED] = y[Y_L1_USED];
    rwork[RW_OUTPUTS_USED + 1] = y[Y_GAMMA_USED];

    // At a major step the rates at the accepted states: what a recorded
    // row shows on port 2 and what the update decides on (the derivative
    // calls between major steps are the solver's trial points).
    if (ssIsMajorTimeStep(S)) {
        double rates[N_CONDENSER_STATES];
        if (mode_rates(S, *p, rates)) {
            real_T *y_rates = ssGetOutputPortRealSignal(S, OUT_DERIVATIVES);
            for (int i = 0; i < N_CONDENSER_STATES; ++i) rwork[RW_DERIVATIVES + i] = y_rates[i] = rates[i];
            warn_not_finite_once(S, y, rates, x, *p);
        }
    }
}

#define MDL_DERIVATIVES
static void mdlDerivatives(SimStruct *S)
{
    const CondenserParameters *p = block_parameters(S);
    if (!p || !property_function) return; // mdlOutputs has reported it
    real_T *x = ssGetContStates(S);
    real_T *rwork = ssGetRWork(S);

    // 1. The liquid zone is never shorter than nothing.
    if (x[X_L3] <= 0.0) x[X_L3] = p->Lmin;

    // 2. The rates of the mode's model, from the main output of the last
    //    output call; no model: the derivatives stay as they are.
    double rates[N_CONDENSER_STATES];
    if (!mode_rates(S, *p, rates)) return;

    // 3. Rates that are not finite go to the host as they are: it names the
    //    block, the state and the time.
    real_T *dx = ssGetdX(S);
    real_T *y_rates = ssGetOutputPortRealSignal(S, OUT_DERIVATIVES);
    for (int i = 0; i < N_CONDENSER_STATES; ++i) dx[i] = rwork[RW_DERIVATIVES + i] = y_rates[i] = rates[i];
    warn_not_finite_once(S, ssGetOutputPortRealSignal(S, OUT_MAIN), rates, x, *p);
}

// The zones' mass and energy follow the inputs as well as the states (the
// vapour zone's length and density move with the inlet and the secondary
// side), and a block sees no rates of its inputs. Each update measures what
// the inputs changed over the last step at the accepted states,
//   dM = M(x, u now) - M(x, u at the last update),
// and adds it to the carry, what the rates have yet to make up (less what
// they made up over the step); the rates of the next step then make up the
// carry at the rate carry / DRIFT_TIME, so that the states give back what
// the inputs moved: the zones hold what the flows brought, within what the
// inputs changed over the last second or so. With constant inputs dM is 0
// and nothing changes. (Paying the carry back over the step itself, or
// estimating the inputs' rates step by step, makes the rates jump at every
// step, and the solver then takes steps of a millisecond.)
static void account_for_inputs(SimStruct *S, const CondenserParameters &p, const double u[N_REFRIGERANT_INPUTS],
                               const SecondaryInlet &, double mode)
{
    real_T *rwork = ssGetRWork(S);
    const double t = ssGetT(S), t_last = rwork[RW_UPDATE_TIME];
    const CondenserMode m = condenser_mode(mode);
    if (m == MODE_DEAD || !(t > t_last)) return;
    const double h = t - t_last;
    const double *x = rwork + RW_STATES, *y = rwork + RW_OUTPUTS;
    const double s_used[N_CONDENSER_STATES] = {y[Y_L1_USED], x[X_P], x[X_H3], x[X_L3], y[Y_GAMMA_USED]};
    const ZoneInventory now = zone_inventory(s_used, u, p, property_function);
    const double u_last[N_REFRIGERANT_INPUTS] = {rwork[RW_INLET + INLET_M_R], rwork[RW_INLET + INLET_M_R_AGAIN],
                                                 rwork[RW_INLET + INLET_H_IN], rwork[RW_INLET + INLET_P_IN]};
    const SecondaryInlet s_last = {rwork[RW_SECONDARY + U_T_SI], rwork[RW_SECONDARY + U_M_S],
                                   rwork[RW_SECONDARY + U_P_S]};
    const ZoneInventory before = m == MODE_THREE_ZONE
                                     ? three_zone_inventory(x, u_last, s_last, p, property_function)
                                     : zone_inventory(s_used, u_last, p, property_function);
    const double dM = now.M - before.M, dE = now.E - before.E;
    if (!std::isfinite(dM) || !std::isfinite(dE)) return;
    double *drift = rwork + RW_DRIFT, *carry = rwork + RW_CARRY;
    carry[0] += dM - drift[0] * h;
    carry[1] += dE - drift[1] * h;
    drift[0] = carry[0] / DRIFT_TIME;
    drift[1] = carry[1] / DRIFT_TIME;
}

#define MDL_UPDATE
static void mdlUpdate(SimStruct *S, int_T tid)
{
    UNUSED_ARG(tid);
    const CondenserParameters *p = block_parameters(S);
    if (!p || !property_function) return; // mdlOutputs has reported it
    InputRealPtrsType u = ssGetInputPortRealSignalPtrs(S, IN_REFRIGERANT);
    const double m_r = (*u[U_M_IN] + *u[U_M_OUT]) / 2.0;
    real_T *rwork = ssGetRWork(S);
    real_T *mode = ssGetRealDiscStates(S);

    const double u_now[N_REFRIGERANT_INPUTS] = {*u[U_M_IN], *u[U_M_OUT], *u[U_H_IN], *u[U_P_IN]};
    const SecondaryInlet s_now = secondary_inlet(S);
    const double old_mode = mode[0];
    account_for_inputs(S, *p, u_now, s_now, old_mode);

    const double new_mode = condenser_next_mode(rwork + RW_STATES, rwork + RW_DERIVATIVES, ssGetContStates(S),
                                                rwork + RW_INLET, u_now, s_now, rwork + RW_OUTPUTS, old_mode,
                                                *p, property_function);
    mode[0] = new_mode;
    ssGetOutputPortRealSignal(S, OUT_MODE)[0] = new_mode;

    rwork[RW_INLET + INLET_M_R] = m_r;
    rwork[RW_INLET + INLET_M_R_AGAIN] = m_r;
    rwork[RW_INLET + INLET_H_IN] = *u[U_H_IN];
    rwork[RW_INLET + INLET_P_IN] = *u[U_P_IN];
    rwork[RW_SECONDARY + U_T_SI] = s_now.T_si;
    rwork[RW_SECONDARY + U_M_S] = s_now.m_s;
    rwork[RW_SECONDARY + U_P_S] = s_now.P_s;
    rwork[RW_UPDATE_TIME] = ssGetT(S);

    // Without a model the states drift at their last rates: say so once.
    int_T &warned = ssGetIWork(S)[IW_DEAD_MODE_WARNED];
    if (condenser_mode(new_mode) == MODE_DEAD && !warned) {
        warned = 1;
        std::ostringstream msg;
        msg << "operating mode " << old_mode << " is neither 1 (three zones) nor 2 (two zones): from t = "
            << ssGetT(S) << " s the mode is 0, the block computes no outputs and no derivatives, and its states "
            << "drift at their last rates";
        ssWarning(S, msg.str().c_str());
    }
}

static void mdlTerminate(SimStruct *S)
{
    void **pwork = ssGetPWork(S);
    delete static_cast<CondenserParameters *>(pwork[PW_PARAMETERS]);
    pwork[PW_PARAMETERS] = nullptr;
    delete static_cast<KeptRates *>(pwork[PW_RATES]);
    pwork[PW_RATES] = nullptr;
}

#ifdef MATLAB_MEX_FILE
#include "simulink.c"
#else
#include "cg_sfun.h"
#endif
