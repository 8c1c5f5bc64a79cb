// Why the vapour zone found by the length solver leaves the zones no
// layout: the checks of condenser_diagnosis.h, each with its numbers.
#include "condenser_diagnosis.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "effectiveness.h"

namespace {

// Used only when a temperature is printed; every comparison and property call below works in
// kelvin.
constexpr double KELVIN_OFFSET = 273.15;

// "39.59 C" from kelvin.
std::string celsius(double T)
{
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(2);
    s << T - KELVIN_OFFSET << " C";
    return s.str();
}

// "1160349 Pa (11.60 bar)", or "1160349 Pa" without `bar`; rounded up when
// `up`, so that "above X" holds.
std::string pascal(double P, bool up = false, bool bar = true)
{
    // Only the pascal figure follows `up`; the bar figure is always P itself to two decimals. With
    // `up`, 1160348.2 gives "1160349 Pa (11.60 bar)". The precision has to change between the two,
    // since the stream keeps it.
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(0);
    s << (up ? std::ceil(P) : std::round(P)) << " Pa";
    s.precision(2);
    if (bar) s << " (" << P / 1e5 << " bar)";
    return s.str();
}

// Exactly `digits` decimals and no exponent. digits_apart compares these texts, so two values
// count as equal there when they would print the same.
std::string fixed(double v, int digits)
{
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(digits);
    s << v;
    return s.str();
}

// The fewest decimals from `digits` up (at most 6) that show a and b apart.
int digits_apart(double a, double b, int digits)
{
    while (digits < 6 && fixed(a, digits) == fixed(b, digits)) ++digits;
    // For 1234.54 and 1234.51 from 1 digit: both print "1234.5", then "1234.54" differs from
    // "1234.51", so the result is 2. Values still alike at 6 decimals return 6 and print the same.
    return digits;
}

// Default stream format, six significant digits without trailing zeros, for inputs whose size is
// not known beforehand: 0.05 stays "0.05", 0.00001 becomes "1e-05".
std::string number(double v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// 1. The condensing temperature at the mean pressure against the secondary
//    inlet temperature.
std::string no_temperature_difference(const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                                      const SecondaryInlet &s, const CondenserParameters &p, PropertyFunction props,
                                      bool at_start)
{
    const char *ref = p.refrigerant;
    const double P = x[X_P];
    const double T_c = props("T", "P", P, "Q", 0.0, ref);
    // An empty string means "not this cause" and lets the next check run. A condensing temperature
    // equal to T_si counts as the cause, because no difference is left to drive heat; a property
    // call without a finite result proves nothing and passes.
    if (!std::isfinite(T_c) || T_c > s.T_si) return {};
    std::ostringstream msg;
    msg << "The condensing temperature at the mean pressure P = " << pascal(P) << " is " << celsius(T_c)
        << ", not above the secondary fluid's inlet temperature of " << celsius(s.T_si)
        << ", so no heat can leave the refrigerant";
    // The same saturation line read the other way: P_sat is the pressure whose condensing
    // temperature equals T_si, so the mean pressure has to exceed it.
    const double P_sat = props("P", "T", s.T_si, "Q", 0.0, ref);
    if (!std::isfinite(P_sat)) {
        const double T_crit = props("Tcrit", "", 0.0, "", 0.0, ref);
        msg << ": " << celsius(s.T_si) << " is beyond the saturation line of " << ref;
        if (std::isfinite(T_crit)) msg << " (critical temperature " << celsius(T_crit) << ")";
        msg << ", no pressure condenses it against this secondary fluid.";
        return msg.str();
    }
    // At the start the pressure can be named by the parameter that sets it; later in the run only
    // the bound it must keep is given.
    if (at_start) {
        msg << ": raise Condenser_P_inicial above " << pascal(P_sat, true) << ", the saturation pressure at "
            << celsius(s.T_si);
        // With P_in at or below P_sat, raising the mean pressure alone would lift it above the
        // inlet, and the outlet pressure 2 P - P_in even higher: P_in = 10 bar with P = 12 bar
        // gives 14 bar. So the inlet pressure is named too.
        if (r.P_in <= P_sat)
            msg << ", and the inlet pressure with it (input port 0 element 3, now " << pascal(r.P_in, false, false)
                << ")";
        msg << ".";
    } else {
        msg << ": the mean pressure must stay above " << pascal(P_sat, true) << ", the saturation pressure at "
            << celsius(s.T_si) << ".";
    }
    return msg.str();
}

// 2. An inlet at or below the saturated vapour.
std::string inlet_not_superheated(const RefrigerantInlet &r, const CondenserParameters &p, PropertyFunction props)
{
    const char *ref = p.refrigerant;
    const double h_v = props("H", "P", r.P_in, "Q", 1.0, ref);
    // Exactly saturated vapour is reported as well, since it has no superheat to remove.
    if (!std::isfinite(h_v) || r.h_in > h_v) return {};
    const double q = quality_from_enthalpy(r.P_in, r.h_in, ref, props);
    std::ostringstream msg;
    msg << "The refrigerant enters " << (q > 0.0 ? "two-phase (quality " + fixed(q, 3) + ")" : "as liquid")
        << ": h_in = " << fixed(r.h_in, 0) << " J/kg at p_in = " << pascal(r.P_in)
        << " is not above the saturated vapour's " << fixed(h_v, 0)
        << " J/kg, so there is no superheat for a vapour zone to remove; three zones need superheated vapour "
           "at the inlet (input port 0 elements 2 and 3): raise h_in above " << fixed(h_v, 0)
        << " J/kg (behind a compressor: its suction must be superheated; an evaporator that floods, with the "
           "expansion valve open too far for the compressor's speed, sends it wet vapour).";
    return msg.str();
}

// Discharge superheat above which the too-long message points upstream, to
// a starved evaporator (K).
constexpr double STARVED_DISCHARGE_SUPERHEAT = 70.0;

// 3. More superheat than a vapour zone over the whole free length passes,
//    by the solver's own balance (solve_vapour_zone_length) at that length.
std::string vapour_zone_too_long(double L1, const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                                 const SecondaryInlet &s, const CondenserParameters &p, PropertyFunction props,
                                 bool at_start)
{
    const double L3 = x[X_L3];
    // Zone lengths are fractions of the tube and add up to 1, so L is what the vapour and
    // two-phase zones share: L3 = 0.2 leaves 0.8.
    const double L = 1.0 - L3;
    // Handled before the heat balance, which scales area and secondary flow by L and needs it
    // positive.
    if (L <= 0.0) {
        std::ostringstream msg;
        msg << "The liquid zone fills the tube (L3 = " << number(L3)
            << "), leaving no length to the vapour and two-phase zones"
            << (at_start ? ": give Condenser_L3_inicial below 1." : ".");
        return msg.str();
    }
    // Goes on only when the search failed or its length exceeds the free length; a length that
    // fits is not this cause.
    if (!(L1 == SEARCH_FAILED || L1 > L)) return {};
    const char *ref = p.refrigerant;
    // The state holds the mean of inlet and outlet pressure, so the outlet follows from it: P =
    // 11.5 bar and P_in = 12 bar give 11 bar.
    const double P_out = 2.0 * x[X_P] - r.P_in;
    // Pressure falls linearly along the tube, so the end of a zone of length L sits at that share
    // of the drop: 12 - 0.8 * (12 - 11) = 11.2 bar for L = 0.8.
    const double P1 = r.P_in - L * (r.P_in - P_out);
    const double h_v = props("H", "P", P1, "Q", 1.0, ref);
    // One heat capacity stands for the whole zone, taken midway in pressure and enthalpy between
    // the inlet and saturated vapour.
    const double c_p1 = props("C", "P", 0.5 * (P1 + r.P_in), "H", 0.5 * (h_v + r.h_in), ref);
    const double T_in = props("T", "P", r.P_in, "H", r.h_in, ref);
    const double c_ps = props("C", "P", s.P_s, "T", s.T_si, p.secondary);
    // For example 0.05 kg/s * (450000 - 425000) J/kg = 1250 W.
    const double Q_need = r.m_r * (r.h_in - h_v);
    // Area and secondary flow are both cut to the share L, as the zone meets only that part of the
    // secondary stream; the refrigerant flow stays whole because all of it passes through the
    // zone.
    const double Q_max = entu_heat_flow<EntuVariant::condenser>(p.A * L, p.alfa1, s.m_s * L, c_ps, r.m_r, c_p1,
                                                                T_in, s.T_si, p.tipo_intercambiador);
    // Written as a negation so that a heat flow that is not finite also ends here without a
    // message, as does a Q_max that covers the need.
    if (!(std::isfinite(Q_need) && std::isfinite(Q_max) && Q_max < Q_need)) return {};
    std::ostringstream msg;
    // Both figures take the same number of decimals, enough to keep "more than" visible: 1250.04
    // against 1250.01 prints with two.
    const int d = digits_apart(Q_need, Q_max, 1);
    msg << "Desuperheating the inlet vapour (" << celsius(T_in) << ") to saturation needs m_r (h_in - h_v) = "
        << fixed(Q_need, d) << " W, more than the " << fixed(Q_max, d)
        << " W a vapour zone over the whole length beside the liquid zone (1 - L3 = " << number(L)
        << ") passes to the secondary fluid (m_s = " << number(s.m_s) << " kg/s at " << celsius(s.T_si)
        << ", alfa1 = " << number(p.alfa1) << " W/(m2 K), m_r = " << number(r.m_r)
        << " kg/s): more secondary flow, a larger alfa1 or longer tubes, or less refrigerant flow";
    if (at_start) msg << " (or a shorter liquid zone, Condenser_L3_inicial)";
    msg << ".";
    // A compressor that draws vapour a few kelvin superheated discharges it
    // some 20 to 50 K above the condensing temperature; far more than that
    // comes from suction vapour far superheated, an evaporator starved of
    // refrigerant.
    const double superheat = T_in - props("T", "P", r.P_in, "Q", 1.0, ref);
    if (std::isfinite(superheat) && superheat > STARVED_DISCHARGE_SUPERHEAT)
        msg << " The inlet vapour is " << fixed(superheat, 1)
            << " K above its condensing temperature: behind a compressor, a discharge this hot comes from suction "
               "vapour far superheated, an evaporator the expansion valve starves (nearly closed for the "
               "compressor's speed): open the valve, or slow the compressor.";
    return msg.str();
}

// 4. A solver start at its lower end.
std::string start_at_lower_end(double L1, const double x[N_CONDENSER_STATES], bool at_start)
{
    // Tests the starting state x[X_L1], not the result L1, which here only tells that the search
    // failed.
    if (!(L1 == SEARCH_FAILED && x[X_L1] <= VAPOUR_ZONE_SEARCH_LOWER_END)) return {};
    std::ostringstream msg;
    msg << "The solver starts from the state L1 = " << number(x[X_L1]) << ", not above the lower end "
        << number(VAPOUR_ZONE_SEARCH_LOWER_END) << " of its interval, so it has no interval to search";
    // The upper limit 1 - L3 is positive here when called from vapour_zone_diagnosis: an L3 of 1
    // or more was already answered by the check before.
    if (at_start)
        msg << ": give Condenser_L1_inicial above " << number(VAPOUR_ZONE_SEARCH_LOWER_END) << ", at most 1 - L3 = "
            << number(1.0 - x[X_L3]);
    msg << ".";
    return msg.str();
}

} // namespace

// Runs the four checks in order and returns the first message, or an empty string when none
// applies. The order matters: without a temperature difference, the heat balance of the third
// check could still advise longer tubes, though no length would condense the refrigerant. The
// fourth check looks only at the solver's start, so it comes after the physical causes.
std::string vapour_zone_diagnosis(double L1, const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                                  const SecondaryInlet &s, const CondenserParameters &p, PropertyFunction props,
                                  bool at_start)
{
    std::string why = no_temperature_difference(x, r, s, p, props, at_start);
    if (why.empty()) why = inlet_not_superheated(r, p, props);
    if (why.empty()) why = vapour_zone_too_long(L1, x, r, s, p, props, at_start);
    if (why.empty()) why = start_at_lower_end(L1, x, at_start);
    return why;
}

std::string near_critical_diagnosis(const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                                    const CondenserParameters &p, PropertyFunction props)
{
    const double P_crit = props("Pcrit", "", 0.0, "", 0.0, p.refrigerant);
    const double P_out = 2.0 * x[X_P] - r.P_in;
    // The inlet is the highest while pressure falls along the tube, but a mean above P_in puts the
    // computed outlet on top, so all three are compared.
    const double P_top = std::max({x[X_P], r.P_in, P_out});
    // Applies from 95 % of the critical pressure: for a critical pressure of 40 bar, from 38 bar
    // up. Without a finite critical pressure nothing is reported.
    if (!(std::isfinite(P_crit) && P_top >= 0.95 * P_crit)) return {};
    std::ostringstream msg;
    // Four significant digits, not four decimals, as the stream is not set to fixed: 38.4567
    // prints as 38.46.
    msg.precision(4);
    msg << "The highest pressure in the tube, " << P_top / 1e5 << " bar, is " << 100.0 * P_top / P_crit << " % of "
        << p.refrigerant << "'s critical pressure " << P_crit / 1e5
        << " bar, where the property library gives no liquid or vapour states: the condensing pressure rose "
           "near the critical point because the secondary fluid does not take the heat below it. More "
           "secondary flow, colder secondary fluid, a larger alfa or longer tubes, or less refrigerant flow";
    // Ends without a full stop, so a caller can continue the sentence; void_fraction_diagnosis
    // adds its own.
    return msg.str();
}

// Explains a void fraction that has left the range between 0 and 1. Call it only for such a value:
// every gamma not at or above 1 takes the no-vapour branch, with no test for one in between.
// Unlike the vapour zone checks, it always returns a message.
std::string void_fraction_diagnosis(const double x[N_CONDENSER_STATES], const double y[N_CONDENSER_OUTPUTS],
                                    const RefrigerantInlet &r, const SecondaryInlet &s, const CondenserParameters &p,
                                    PropertyFunction props)
{
    // Comes first because the condensing heat below needs saturated states, which are not to be
    // had near the critical point.
    const std::string critical = near_critical_diagnosis(x, r, p, props);
    if (!critical.empty()) return critical + ".";
    const double gamma = x[X_GAMMA];
    std::ostringstream msg;
    if (gamma >= 1.0) {
        const char *ref = p.refrigerant;
        const double P = x[X_P];
        const double T_c = props("T", "P", P, "Q", 0.0, ref);
        const double P_out = y[Y_P_OUT];
        // The heat that would turn the whole flow from saturated vapour to saturated liquid, for
        // comparison with Q2: 0.05 kg/s * (425000 - 245000) J/kg = 9000 W, beside which a Q2 of 45
        // W is 0.5 %.
        const double Q_condense = r.m_r * (props("H", "P", P_out, "Q", 1.0, ref) - props("H", "P", P_out, "Q", 0.0, ref));
        msg << "The two-phase zone condenses almost nothing: it passes Q2 = " << fixed(y[Y_Q2], 1)
            << " W to the secondary fluid of the " << fixed(Q_condense, 1)
            << " W that condensing the flow takes (m_r (h_v - h_l) at the outlet, m_r = " << number(r.m_r) << " kg/s)";
        // The temperature clause is left out when the property call gives no finite value; the
        // rest of the sentence stands without it.
        if (std::isfinite(T_c))
            msg << ", its condensing temperature at P = " << pascal(P) << ", " << celsius(T_c) << ", only "
                << fixed(T_c - s.T_si, 2) << " K above the secondary fluid's inlet temperature of " << celsius(s.T_si);
        msg << ". More secondary flow or colder secondary fluid, or a higher condensing pressure (in a closed cycle: "
               "close the expansion valve or raise the compressor speed).";
    } else {
        msg << "The two-phase zone holds no vapour: a void fraction at or below 0 is no mixture the zone balances "
               "represent; the refrigerant entering it is condensed at once (m_r = "
            << number(r.m_r) << " kg/s, Q2 = " << fixed(y[Y_Q2], 1)
            << " W): less secondary flow or a warmer secondary fluid, or more refrigerant flow.";
    }
    return msg.str();
}
