// Brazed-plate evaporator: refrigerant evaporating at pressure P (and
// leaving superheated or not), a secondary fluid cooled from T_si.
//
// The secondary fluid meets the superheated zone first, the two-phase zone
// after it. Each zone passes heat by the effectiveness-NTU relation of the
// exchanger type (effectiveness.h); the evaporating refrigerant enters it
// with the specific heat phase_change_cp().
//
//   superheated zone (share f_sh of the area A, coefficient alfa2):
//     Q_sh  = m_r (h_out - h_v) = entu(A f_sh; m_s cp_s at T_si, m_r cp_v at T_v)
//     T_mid = T_si - Q_sh / (m_s cp_s)
//     cp_v  = cp(P, (h_v + h_out) / 2)
//   two-phase zone (share f_tp = 1 - f_sh, coefficient alfa1):
//     Q_tp  = m_r (h_v - h_in) = entu(A f_tp; m_s cp_s at T_mid, m_r 1e10 at T_tp)
//     T_tp  = T(P, quality (x_in + 1) / 2)
//     T_so  = T_mid - Q_tp / (m_s cp_s)
//   superheat  dT_sh = T(P, h_out) - T_tp
//
// Zone codes: 1 two-phase and superheated zones; 2 outlet at or below h_v,
// the whole area two-phase; 3 outlet superheated and the superheated zone
// given the whole area.
//
// Units: Pa, J/kg, K, kg/s, W, m2; specific heats J/(kg K); coefficients
// W/(m2 K).
#pragma once

#include "property_function.h"

// The parameter record: references to the first element of the numeric
// fields of the parameter structure and a copy of the exchanger type name.
struct EvapRecord {
    const double *N_placas = nullptr;
    const double *medidaF1 = nullptr;
    const double *medidaC = nullptr;
    const double *medidaD = nullptr;
    const double *medidaF = nullptr;
    const double *medidaG = nullptr;
    const double *peso_intercambiador = nullptr;
    const double *peso_placa = nullptr;
    const double *densidad_material = nullptr;
    const double *alfa1 = nullptr;
    const double *alfa2 = nullptr;
    char tipo_intercambiador[NAME_BUFFER_SIZE] = {};
};

// Secondary-fluid name with a fixed specific heat, and that specific heat.
extern const char *const RESERVED_SECONDARY_FLUID; // "Glicol_propio"
constexpr double RESERVED_SECONDARY_CP = 3370.374;  // J/(kg K)

enum ZoneCode { ZONE_TWO_PHASE_AND_SUPERHEATED = 1, ZONE_TWO_PHASE = 2, ZONE_SUPERHEATED = 3 };

// The six inputs of the block.
struct EvaporatorInputs {
    double h_in; // refrigerant inlet enthalpy, J/kg
    double m_r;  // refrigerant mass flow, kg/s
    double P;    // refrigerant pressure, Pa
    double T_si; // secondary inlet temperature, K
    double m_s;  // secondary mass flow, kg/s
    double P_s;  // secondary pressure, Pa
};

// The eleven outputs of the block, in port order.
struct EvaporatorOutputs {
    double h_l, h_v, T_dew, f_tp, Q_tp, Q_sh, T_mid, T_so, zone, h_out, dT_sh;
};

// What one output call knows before its solver runs.
struct EvaporatorCase {
    double h_in, m_r, P, T_si, m_s; // inputs
    double A;                       // heat-transfer area, m2
    double h_l, h_v, x_in, cp_s;    // saturation enthalpies, inlet quality, secondary cp
    const char *refrigerant;
    EvapRecord evap;
    PropertyFunction props;
    bool inputs_finite = true; // every input the call uses is a finite number
};

// How an output call found its outlet enthalpy.
enum class EvaporatorPath {
    share_with_held_cp, // the share search with cp_v held, cp_v iterated outside it (zone code 1)
    attempts,         // the false-position attempts on the outlet enthalpy
    share_search,     // the search on the superheated share (zone code 1)
    two_phase_search, // the search on a two-phase outlet enthalpy (zone code 2)
    vapour_inlet,     // vapour at the inlet: the superheated zone takes the whole area (zone code 3)
    fallback,         // no physical solution: the outlet enthalpy of the previous call
    non_finite_input, // an input is not a finite number: nothing solved, the outputs are NaN
};

struct EvaporatorReport {
    EvaporatorPath path = EvaporatorPath::fallback;
    int attempt = 0;          // the attempt (1 to 10) whose answer was kept, or 0
    long attempt_passes = 0;  // false-position passes of all attempts
    int search_passes = 0;    // evaluations of the share or two-phase search
    bool attempts_converged = false; // an attempt met the tolerance (physical or not)
    bool attempts_out_of_budget = false; // the attempts spent their budget of passes
    const char *no_solution = nullptr; // on the fallback: what had no physical solution
    int cp_passes = 0;        // values of cp_v tried by the search with cp_v held
    bool outlet_at_secondary_temperature = false; // the vapour leaves at T_si (h_out = h(P, T_si))
};

// cp of the secondary fluid: the fixed value for RESERVED_SECONDARY_FLUID
// (no property call), else cp(P_s, T_si) of that fluid.
double secondary_specific_heat(const char *secondary, double P_s, double T_si, PropertyFunction props);

// h_l, h_v, x_in and cp_s of one call. A subcooled inlet (h_in < h_l) is
// given x_in = 0: the two-phase zone starts from saturated liquid.
EvaporatorCase prepare_evaporator(const EvaporatorInputs &in, double A, const char *refrigerant,
                                  const char *secondary, const EvapRecord &evap, PropertyFunction props);

// Zone model: the refrigerant inlet enthalpy implied by a trial outlet
// enthalpy h. NaN when the zones cannot be laid out.
double evaporator_inlet_enthalpy(double h, double P, double m_r, double m_s, double T_si, double h_v, double x_in,
                                 double cp_s, double A, const char *refrigerant, EvapRecord evap,
                                 PropertyFunction props);

// Ten false-position attempts on the outlet enthalpy, over the intervals
// [0.9 hi, hi], hi = 365, 370, ... 410 kJ/kg. The first x whose implied
// inlet enthalpy is within 1e-6 (relative) of h_in, or SEARCH_FAILED when
// every attempt reaches 1000 passes, a residual that is not a number or a
// fixed point, or when the attempts together have spent 40 passes (the
// zone-share search then solves the call: report->attempts_out_of_budget).
double outlet_enthalpy_attempts(const EvaporatorCase &c, EvaporatorReport *report = nullptr);

// Outputs at a given outlet enthalpy: zone layout, heat flows, secondary
// temperatures, superheat.
EvaporatorOutputs outputs_at_outlet_enthalpy(const EvaporatorCase &c, double h_out);

// The outlet enthalpy the refrigerant would reach at the secondary inlet
// temperature: h(P, T_si), vapour above the dew point, liquid below the
// bubble point; h_v for T_si between the two.
double outlet_enthalpy_limit(const EvaporatorCase &c);

// An answer is physical when h_out lies between h_in and the limit (in
// either direction: a secondary fluid colder than the refrigerant takes
// heat from it), f_tp is in [0, 1], every output is finite, and both
// balances hold: Q_tp + Q_sh = m_r (h_out - h_in) to 1e-6 of m_r h_in and
// m_s cp_s (T_si - T_so) = Q_tp + Q_sh to rounding.
bool is_physical(const EvaporatorCase &c, const EvaporatorOutputs &out, double h_limit);

// The same zone equations solved with the superheated share as the unknown
// (or, when the whole area cannot evaporate the refrigerant, with a
// two-phase outlet enthalpy; from saturated liquid for a subcooled inlet;
// below h_in down to saturated liquid when the secondary fluid is colder);
// false when there is no physical solution, with the reason in
// report->no_solution. h_limit is outlet_enthalpy_limit(c).
bool solve_by_zone_share(const EvaporatorCase &c, double h_limit, EvaporatorOutputs &out,
                         EvaporatorReport *report = nullptr);

// Zone code 1 with the superheated share as the unknown, as
// solve_by_zone_share, but with the vapour's specific heat held fixed
// within each search on the share (which then calls no property function)
// and solved outside it: from cp_v of the zone up to the vapour at T_si,
// the share search on [0, 1] to 1e-9 of the enthalpy rise, then cp at the
// zone's mean enthalpy, a plain step and secant steps until cp_v changes
// by no more than 1e-9 (relative). Nothing depends on earlier calls. False,
// with nothing decided, where the inlet is vapour, the secondary fluid is
// not warmer than the dew point, the whole area leaves the outlet
// two-phase, or cp_v does not settle.
bool solve_by_share_with_held_cp(const EvaporatorCase &c, double h_limit, EvaporatorOutputs &out,
                                 EvaporatorReport *report = nullptr);

// One output call: the share search with cp_v held; the attempts, kept where physical; otherwise the share
// search; otherwise the outputs at h_memory, the previous call's outlet
// enthalpy (report->path fallback). An input that is not a finite number
// gives h_l, h_v and T_dew of P and NaN for every other output, with no
// search (report->path non_finite_input): the caller keeps its memory.
EvaporatorOutputs evaporator_outputs(const EvaporatorCase &c, double h_memory, EvaporatorReport *report = nullptr);
