// Condenser outputs: the geometry derived from the parameters, the
// vapour-zone length solver and the quasi-static zone model.
//
// Every zone passes heat by the effectiveness-NTU relation of the exchanger
// type (effectiveness.h, condenser build), the secondary fluid as stream 1
// and the refrigerant as stream 2, the refrigerant's temperature as T_1:
//
//   cross-flow "CRO_UNMIX_MIX_1": each zone is passed by its length share of
//   the secondary flow, every share entering at T_si; the outlet is the
//   length-weighted mean of the shares
//     Q_i = entu(A L_i; m_s L_i c_ps at T_si, m_r c_p,i at T_i),
//     T_behind,i = T_si + Q_i / (m_s L_i c_ps)
//   counterflow "PLATE_1_1_CU_1": the whole secondary flow passes the
//   liquid, the two-phase and the vapour zone in this order
//     Q_i = entu(A L_i; m_s c_ps at T_before,i, m_r c_p,i at T_i),
//     T_behind,i = T_before,i + Q_i / (m_s c_ps)
//
// The condensing two-phase zone enters with a refrigerant specific heat of
// 1e12 (1e15 in the three-zone counterflow case): its capacity rate is
// beyond 1e10 W/K, where the relation takes Cr = 0.
#include <cmath>
#include <cstring>
#include <limits>

#include "condenser_model.h"
#include "effectiveness.h"

namespace {

const char *const CROSS_FLOW = "CRO_UNMIX_MIX_1";
const char *const COUNTERFLOW = "PLATE_1_1_CU_1";

// Vapour-zone solver: lower end, tolerance on the relative error, passes.
constexpr double VAPOUR_ZONE_MIN = 0.01;
constexpr double VAPOUR_ZONE_TOLERANCE = 1e-6;
constexpr int VAPOUR_ZONE_MAX_PASSES = 1000;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Refrigerant specific heats, J/(kg K), of a condensing zone.
double condensing_cp() { return std::pow(10.0, 12.0); }
double condensing_cp_counterflow_three_zone() { return std::pow(10.0, 15.0); }

double entu(double area, double alpha, double m_1, double cp_1, double m_2, double cp_2, double T_1, double T_2,
            const char *type)
{
    return entu_heat_flow<EntuVariant::condenser>(area, alpha, m_1, cp_1, m_2, cp_2, T_1, T_2, type);
}

// The relative error of the vapour-zone solver, rounded to single
// precision before it is compared with the tolerance.
double single_precision_error(double Q_x, double Q_need)
{
    return static_cast<double>(static_cast<float>(std::fabs((Q_need - Q_x) / Q_x)));
}

} // namespace

void condenser_geometry(CondenserParameters &p)
{
    p.A = CONDENSER_PI * p.N_pasos * p.N_tubos * p.D_tubos * p.L_tubos;
    p.V = (p.D_tubos / 4.0) * p.A;
}

namespace {

// What the secondary side takes from a vapour zone of length fraction L in
// the three-zone mode, in the arrangement of the outputs:
//   cross-flow: the share m_s L of the secondary flow, entering at T_si,
//     against the refrigerant entering at T(P_in, h_in);
//   counterflow: the whole flow, warmed first by the liquid zone (which
//     does not depend on L) and then by the two-phase zone of length
//     1 - L - L3, against the refrigerant at T(P, h_in).
// The vapour's specific heat is given per call: the solver takes it at its
// upper end, the output model at the length it uses.
class VapourZoneHeat {
  public:
    VapourZoneHeat(const double x[N_CONDENSER_STATES], const RefrigerantInlet &r, const SecondaryInlet &s,
                   const CondenserParameters &p, PropertyFunction props)
        : p_(p), m_r_(r.m_r), m_s_(s.m_s), T_si_(s.T_si), L3_(x[X_L3])
    {
        const char *ref = p.refrigerant;
        counterflow_ = std::strcmp(p.tipo_intercambiador, COUNTERFLOW) == 0;
        if (!counterflow_) {
            T_in_ = props("T", "P", r.P_in, "H", r.h_in, ref);
            c_ps_ = props("C", "P", s.P_s, "T", s.T_si, p.secondary);
            return;
        }
        c_ps_ = props("C", "P", s.P_s, "T", s.T_si, p.secondary);
        const double P = x[X_P], P_out = 2.0 * P - r.P_in;
        const double P3 = P_out + L3_ * (r.P_in - P_out);
        const double h_m3 = 0.5 * (x[X_H3] + props("H", "P", P3, "Q", 0.0, ref));
        const double c_p3 = props("C", "P", 0.5 * (P3 + P_out), "H", h_m3, ref);
        const double Q3 = entu(p.A * L3_, p.alfa3, m_s_, c_ps_, m_r_, c_p3, props("T", "P", P, "Q", 0.0, ref), T_si_,
                               p.tipo_intercambiador);
        T6_ = T_si_ + Q3 / (m_s_ * c_ps_);
        T_2_ = props("T", "P", P, "Q", 0.5, ref);
        T_in_ = props("T", "P", P, "H", r.h_in, ref);
    }

    double operator()(double L, double c_p1) const
    {
        const char *type = p_.tipo_intercambiador;
        if (!counterflow_) return entu(p_.A * L, p_.alfa1, m_s_ * L, c_ps_, m_r_, c_p1, T_in_, T_si_, type);
        const double Q2 = entu(p_.A * (1.0 - L - L3_), p_.alfa2, m_s_, c_ps_, m_r_,
                               condensing_cp_counterflow_three_zone(), T_2_, T6_, type);
        const double T7 = T6_ + Q2 / (m_s_ * c_ps_);
        return entu(p_.A * L, p_.alfa1, m_s_, c_ps_, m_r_, c_p1, T_in_, T7, type);
    }

  private:
    const CondenserParameters &p_;
    double m_r_, m_s_, T_si_, L3_;
    double c_ps_ = NaN, T_in_ = NaN, T6_ = NaN, T_2_ = NaN;
    bool counterflow_ = false;
};

} // namespace

double solve_vapour_zone_length(double L1_start, const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                                const SecondaryInlet &s, const CondenserParameters &p, PropertyFunction props,
                                SearchTrace *trace)
{
    const char *ref = p.refrigerant;
    const double P_out = 2.0 * x[X_P] - r.P_in;
    const VapourZoneHeat zone(x, r, s, p, props);

    // Each pass takes the target, and the vapour's specific heat, for a
    // vapour zone as long as its upper end hi: saturated vapour at the
    // pressure P1 where that zone ends.
    double c_p1 = 0.0;
    auto retarget = [&](double hi) {
        const double P1 = r.P_in - hi * (r.P_in - P_out);
        const double h_v = props("H", "P", P1, "Q", 1.0, ref);
        c_p1 = props("C", "P", 0.5 * (P1 + r.P_in), "H", 0.5 * (h_v + r.h_in), ref);
        return r.m_r * (r.h_in - h_v);
    };
    auto heat = [&](double L) { return zone(L, c_p1); };
    FalsePositionRule rule;
    rule.max_passes = VAPOUR_ZONE_MAX_PASSES;
    rule.tolerance = VAPOUR_ZONE_TOLERANCE;
    return false_position_moving(VAPOUR_ZONE_MIN, L1_start, retarget, heat, single_precision_error, rule, trace);
}

bool condenser_zone_model(double L1, const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                          const SecondaryInlet &s, double mode, const CondenserParameters &p, PropertyFunction props,
                          double results[N_ZONE_RESULTS])
{
    const CondenserMode m = condenser_mode(mode);
    if (m == MODE_DEAD) return false;

    const char *ref = p.refrigerant;
    const char *type = p.tipo_intercambiador;
    const double P = x[X_P], h3 = x[X_H3], L3 = x[X_L3], gamma = x[X_GAMMA];
    const double m_r = r.m_r, h_in = r.h_in, P_in = r.P_in;
    const double T_si = s.T_si, m_s = s.m_s;

    // Pressures: linear along the tube, P the mean of inlet and outlet.
    const double P_out = 2.0 * P - P_in;
    const double P1 = P_in - L1 * (P_in - P_out);
    const double P3 = P_out + L3 * (P_in - P_out);

    const double h_l3 = props("H", "P", P3, "Q", 0.0, ref);
    const double h_v1 = props("H", "P", P1, "Q", 1.0, ref);
    const double c_ps = props("C", "P", s.P_s, "T", T_si, p.secondary);
    const double h_m1 = 0.5 * (h_v1 + h_in);
    const double c_p1 = props("C", "P", 0.5 * (P1 + P_in), "H", h_m1, ref);

    const double q_in = quality_from_enthalpy(P_in, h_in, ref, props);
    const double gamma_full = void_fraction_from_quality(P, 0.5 * (q_in + 0.0), ref, props);

    // Liquid zone (three zones) or the outlet quality (two zones).
    double h_m3, c_p3 = NaN, q_out = NaN, h_l_out = NaN, h_v_out = NaN;
    if (m == MODE_THREE_ZONE) {
        h_m3 = 0.5 * (h3 + h_l3);
        c_p3 = props("C", "P", 0.5 * (P3 + P_out), "H", h_m3, ref);
    } else {
        h_l_out = props("H", "P", P_out, "Q", 0.0, ref);
        h_m3 = h_l_out;
        const double q_mean = quality_from_void_fraction(P, gamma, ref, props);
        q_out = 2.0 * q_mean - q_in;
        if (q_out > 1.0) q_out = 1.0;
        if (q_out < 0.0) q_out = 0.0;
        h_v_out = props("H", "P", P_out, "Q", 1.0, ref);
    }
    const double h_out = m == MODE_THREE_ZONE ? h3 : (1.0 - q_out) * h_l_out + q_out * h_v_out;

    const double U = 1.0 - L1 - L3;

    // Zone heat flows (secondary side) and secondary temperatures.
    double Q1 = NaN, Q2 = NaN, Q3 = NaN, T4 = NaN, T6 = NaN, T7 = NaN, T8 = NaN;
    const bool cross_flow = std::strcmp(type, CROSS_FLOW) == 0;
    const bool counterflow = !cross_flow && std::strcmp(type, COUNTERFLOW) == 0;
    if (m == MODE_THREE_ZONE && cross_flow) {
        const double T_in = props("T", "P", P_in, "H", h_in, ref);
        Q1 = entu(p.A * L1, p.alfa1, m_s * L1, c_ps, m_r, c_p1, T_in, T_si, type);
        T6 = T_si + Q1 / (m_s * L1 * c_ps);
        const double T_3 = props("T", "P", P3, "Q", 0.0, ref);
        const double T_2 = 0.5 * (T_3 + props("T", "P", P1, "Q", 1.0, ref));
        Q2 = entu(p.A * U, p.alfa2, m_s * U, c_ps, m_r, condensing_cp(), T_2, T_si, type);
        T7 = T_si + Q2 / (m_s * U * c_ps);
        Q3 = entu(p.A * L3, p.alfa3, m_s * L3, c_ps, m_r, c_p3, T_3, T_si, type);
        T8 = T_si + Q3 / (m_s * L3 * c_ps);
        T4 = L1 * T6 + U * T7 + L3 * T8;
    } else if (m == MODE_THREE_ZONE && counterflow) {
        const double C_s = m_s * c_ps;
        const double T_3 = props("T", "P", P, "Q", 0.0, ref);
        Q3 = entu(p.A * L3, p.alfa3, m_s, c_ps, m_r, c_p3, T_3, T_si, type);
        T6 = T_si + Q3 / C_s;
        const double T_2 = props("T", "P", P, "Q", 0.5, ref);
        Q2 = entu(p.A * U, p.alfa2, m_s, c_ps, m_r, condensing_cp_counterflow_three_zone(), T_2, T6, type);
        T7 = T6 + Q2 / C_s;
        const double T_1 = props("T", "P", P, "H", h_in, ref);
        Q1 = entu(p.A * L1, p.alfa1, m_s, c_ps, m_r, c_p1, T_1, T7, type);
        T8 = T7 + Q1 / C_s;
        T4 = T8;
    } else if (m == MODE_TWO_ZONE && cross_flow) {
        const double T_in = props("T", "P", P_in, "H", h_in, ref);
        Q1 = entu(p.A * L1, p.alfa1, m_s * L1, c_ps, m_r, c_p1, T_in, T_si, type);
        T6 = T_si + Q1 / (m_s * L1 * c_ps);
        const double T_2 = 0.5 * (props("T", "P", P_out, "H", h_out, ref) + props("T", "P", P1, "Q", 1.0, ref));
        Q2 = entu(p.A * U, p.alfa2, m_s * U, c_ps, m_r, condensing_cp(), T_2, T_si, type);
        T7 = T_si + Q2 / (m_s * U * c_ps);
        Q3 = 0.0;
        // The share of the secondary flow that passes the length L3, where
        // no heat is exchanged in this mode, leaves as it came.
        T4 = L1 * T6 + U * T7 + L3 * T_si;
        T8 = T4;
    } else if (m == MODE_TWO_ZONE && counterflow) {
        const double C_s = m_s * c_ps;
        const double T_2 = props("T", "P", P, "Q", 0.5 * (q_in + q_out), ref);
        Q2 = entu(p.A * U, p.alfa2, m_s, c_ps, m_r, condensing_cp(), T_2, T_si, type);
        T7 = T_si + Q2 / C_s;
        const double T_1 = props("T", "P", P, "H", h_in, ref);
        Q1 = entu(p.A * L1, p.alfa1, m_s, c_ps, m_r, c_p1, T_1, T7, type);
        T4 = T7 + Q1 / C_s;
        Q3 = 0.0;
        T6 = T_si;
        T8 = T4;
    }
    // Any other type name has no relation: the heat flows and secondary
    // temperatures stay NaN (the block refuses such a name at initialisation).

    // Refrigerant side: down to saturated vapour, and through the two-phase zone.
    const double Q1r = m_r * (h_in - h_v1);
    const double Q2r = m == MODE_THREE_ZONE ? m_r * (h_v1 - h_l3) : m_r * (h_v1 - h_out);

    // Outlet state.
    const double T_sat = props("T", "P", P_out, "Q", 0.0, ref);
    const double h_lo = m == MODE_TWO_ZONE ? h_l_out : props("H", "P", P_out, "Q", 0.0, ref);
    const double T_out = props("T", "P", P_out, "H", h_out, ref);
    const double subcooling = h_lo > h_out ? T_sat - T_out : 0.0;

    results[Y_H_OUT] = h_out;
    results[Y_T_OUT] = T_out;
    results[Y_SUBCOOLING] = subcooling;
    results[Y_Q_REF] = m_r * (h_in - h_out);
    results[Y_T_SO] = T4;
    results[Y_GAMMA_FULL] = gamma_full;
    results[Y_T6] = T6;
    results[Y_T7] = T7;
    results[Y_T8] = T8;
    results[Y_H_M1] = h_m1;
    results[Y_H_M3] = h_m3;
    results[Y_U] = U;
    results[Y_Q1] = Q1;
    results[Y_Q2] = Q2;
    results[Y_Q3] = Q3;
    results[Y_Q1R] = Q1r;
    results[Y_Q2R] = Q2r;
    results[Y_UNUSED] = 0.0;
    results[ZONE_P_OUT] = P_out;
    return true;
}

bool vapour_zone_length_fits(double L1, double L3) { return L1 >= 0.0 && L1 <= 1.0 - L3; }

void withhold_vapour_zone_results(double results[N_ZONE_RESULTS], const char *type)
{
    const int from_L1[] = {Y_T_SO, Y_T7, Y_H_M1, Y_U, Y_Q1, Y_Q2, Y_Q1R, Y_Q2R,
                           std::strcmp(type, COUNTERFLOW) == 0 ? Y_T8 : Y_T6};
    for (int i : from_L1) results[i] = NaN;
}
