/*
 * Turns the area, coefficient and two streams of a zone into a heat flow, and inverts that
 * relation for an area share. entu_heat_flow forms the capacity rates, lets the variant choose the
 * base and the ratio Cr, and hands both to the relation of the named type. zone_area_fraction
 * wraps the evaporator variant in a function of the share and gives it to false_position. Nothing
 * is kept between calls.
 */
#include "effectiveness.h"

#include <cmath>
#include <cstring>

namespace {

// known_exchanger_types spells these names out again in its message, so a change here must be made
// there too.
const char *const COUNTERFLOW = "PLATE_1_1_CU_1";
const char *const CROSS_FLOW = "CRO_UNMIX_MIX_1";

// Base of the powers in the evaporator build, as a decimal constant.
constexpr double E_EVAPORATOR = 2.71828182845905;

// The condenser build treats a capacity rate at or above this (W/K) as a
// phase change: Cr = 0.
double condenser_infinite_capacity() { return std::pow(10.0, 10.0); }

// Stopping rule and bounds of the area search.
constexpr double AREA_TOLERANCE = 1e-6;
constexpr int AREA_MAX_PASSES = 1000;
constexpr double AREA_SHARE_MIN = 0.01;

template <EntuVariant V> double base();
template <> double base<EntuVariant::evaporator>() { return E_EVAPORATOR; }
template <> double base<EntuVariant::condenser>() { return std::exp(1.0); }

template <EntuVariant V> double capacity_ratio(double Cmin, double Cmax);
template <> double capacity_ratio<EntuVariant::evaporator>(double Cmin, double Cmax) { return Cmin / Cmax; }
template <> double capacity_ratio<EntuVariant::condenser>(double Cmin, double Cmax)
{
    // With phase_change_cp on one stream, 1 kg/s reaches the limit and gives exactly 0. At 0.05
    // kg/s Cmax is 5e8, so a Cmin of 100 gives Cr = 2e-7 and the full relation is used.
    return Cmax >= condenser_infinite_capacity() ? 0.0 : Cmin / Cmax;
}

// Effectiveness of a stream against one at constant temperature.
template <EntuVariant V> double effectiveness_no_ratio(double E, double NTU);
template <> double effectiveness_no_ratio<EntuVariant::evaporator>(double E, double NTU)
{
    return 1.0 - std::pow(E, -NTU);
}
// Equals the evaporator form in exact arithmetic, but can round differently, so merging the two
// could change last digits.
template <> double effectiveness_no_ratio<EntuVariant::condenser>(double E, double NTU)
{
    return 1.0 - 1.0 / std::pow(E, NTU);
}

double counterflow_effectiveness(double E, double NTU, double Cr)
{
    if (Cr == 1.0) return NTU / (1.0 + NTU); // balanced streams: the limit of the 0/0 below
    // For NTU = 2 and Cr = 0.5, t = 1 and the result is 1.71828 / 2.21828, about 0.775.
    const double t = NTU * (1.0 - Cr);
    const double Et = std::pow(E, t);
    return (Et - 1.0) / (Et - Cr);
}

// Cr is a divisor here, so the caller must send Cr = 0 to effectiveness_no_ratio. For NTU = 1 and
// Cr = 1, K is about 0.221, the denominator 1.99 and the effectiveness 0.497.
double cross_flow_effectiveness(double E, double NTU, double Cr)
{
    const double K = 1.0 - std::pow(E, -NTU * Cr / 4.0);
    const double a = 2.0 * K / Cr;
    const double b = 1.0 - K / 2.0;
    const double denominator = (K / 2.0) * (1.0 - K / 2.0 + std::pow(K, 2.0) / 4.0) +
                               K * b * (1.0 - a * b) * std::pow(E, a) + std::pow(b, 3.0) * std::pow(E, 2.0 * a);
    return 1.0 - 1.0 / denominator;
}

} // namespace

double phase_change_cp() { return std::pow(10.0, 10.0); }

bool is_known_exchanger_type(const char *type)
{
    return std::strcmp(type, COUNTERFLOW) == 0 || std::strcmp(type, CROSS_FLOW) == 0;
}

const char *known_exchanger_types() { return "\"PLATE_1_1_CU_1\" (counterflow), \"CRO_UNMIX_MIX_1\" (cross-flow)"; }

template <EntuVariant V>
double entu_heat_flow(double area, double alpha, double m_1, double cp_1, double m_2, double cp_2, double T_1,
                      double T_2, const char *type)
{
    const double UA = alpha * area;
    const double C_1 = m_1 * cp_1;
    const double C_2 = m_2 * cp_2;
    const double Cmin = C_1 > C_2 ? C_2 : C_1;
    const double Cmax = C_2 > C_1 ? C_2 : C_1;
    const double Cr = capacity_ratio<V>(Cmin, Cmax);
    // One stream at rest makes Cmin 0 and NTU infinite; the effectiveness is then 1 and the heat
    // flow 0. With both at rest Cr is 0/0 and the result NaN.
    const double NTU = UA / Cmin;
    const double E = base<V>();

    double eps;
    if (std::strcmp(type, COUNTERFLOW) == 0)
        eps = Cr == 0.0 ? effectiveness_no_ratio<V>(E, NTU) : counterflow_effectiveness(E, NTU, Cr);
    else if (std::strcmp(type, CROSS_FLOW) == 0)
        eps = Cr == 0.0 ? effectiveness_no_ratio<V>(E, NTU) : cross_flow_effectiveness(E, NTU, Cr);
    else
        eps = std::nan("");
    return eps * Cmin * (T_1 - T_2);
}

// The template body is visible in this file alone, so other files link against these two
// instantiations.
template double entu_heat_flow<EntuVariant::evaporator>(double, double, double, double, double, double, double,
                                                        double, const char *);
template double entu_heat_flow<EntuVariant::condenser>(double, double, double, double, double, double, double,
                                                       double, const char *);

double zone_area_fraction(double fraction_max, double Q_target, double alpha, double m_1, double cp_1, double m_2,
                          double cp_2, double T_1, double T_2, double area, const char *type,
                          AreaSearchTrace *trace)
{
    // The share scales the area alone; both streams keep their full mass flow. An unknown type
    // makes this NaN, which ends the search in its first pass.
    auto Q = [&](double share) {
        return entu_heat_flow<EntuVariant::evaporator>(area * share, alpha, m_1, cp_1, m_2, cp_2, T_1, T_2, type);
    };
    FalsePositionRule rule;
    rule.max_passes = AREA_MAX_PASSES;
    rule.tolerance = AREA_TOLERANCE;
    return false_position(AREA_SHARE_MIN, fraction_max, Q_target, Q, relative_to_target, rule, trace);
}
