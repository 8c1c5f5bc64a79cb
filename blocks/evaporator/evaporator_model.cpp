#include "evaporator_model.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "effectiveness.h"
#include "search.h"

const char *const RESERVED_SECONDARY_FLUID = "Glicol_propio";

namespace {

// Outlet-enthalpy attempts: upper ends HI_BASE + k HI_STEP, lower ends
// LO_FACTOR times the upper.
constexpr int ATTEMPTS = 10;
constexpr double HI_BASE = 360000.0; // J/kg
constexpr double HI_STEP = 5000.0;   // J/kg
constexpr double LO_FACTOR = 0.9;
constexpr int ATTEMPT_MAX_PASSES = 1000;
constexpr double ATTEMPT_TOLERANCE = 1e-6;
// Passes the ten attempts may spend together before the zone-share search
// takes over. Where the superheated zone takes most of the plate, the
// implied inlet enthalpy is nearly vertical in h_out just below the outlet
// that the whole area would give: each attempt creeps towards that corner
// for 50 to 150 passes before it stalls, ten times over, while the share
// search, well conditioned there, needs a handful of evaluations. Where the
// attempts converge easily they need 20 to 40 passes; a call that would
// need more is answered by the share search, more closely (1e-9 against
// 1e-6), at the cost of about 40 attempt passes.
constexpr int ATTEMPT_PASS_BUDGET = 40;

// The area search starts from [0.01, SHARE_MAX_START].
constexpr double SHARE_MAX_START = 0.9;

// Specific heat of the vapour at the superheated zone's mean enthalpy: a
// fixed point, stopped at this relative change (CoolProp's specific heat
// from pressure and enthalpy is itself not smoother than about 1e-9).
constexpr double CPV_TOLERANCE = 1e-9;
constexpr int CPV_MAX_PASSES = 20;

// Searches on the zone share and on a two-phase outlet stop when the implied
// inlet enthalpy is within this fraction of the enthalpy rise h_v - h_in
// (a thousandth of the attempts' tolerance), or the bracket cannot shrink.
constexpr double ZONE_SEARCH_TOLERANCE = 1e-9;
// The area search's bracketed fallback works on a pure function: it stops
// within a few roundings of the target.
constexpr double ROUNDING_MARGIN = 4.0 * std::numeric_limits<double>::epsilon();
constexpr int BRACKET_MAX_PASSES = 200;

// An answer is kept when its refrigerant balance holds to the attempts'
// tolerance (relative to m_r h_in) and both balances to a rounding margin.
constexpr double BALANCE_TOLERANCE = ATTEMPT_TOLERANCE;
constexpr double ROUNDING_BALANCE = 1e-9;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double entu(double area, double alpha, double m_1, double cp_1, double m_2, double cp_2, double T_1, double T_2,
            const char *type)
{
    return entu_heat_flow<EntuVariant::evaporator>(area, alpha, m_1, cp_1, m_2, cp_2, T_1, T_2, type);
}

// Share of the area the superheated zone needs for Q_sh. Where heat flows
// to the vapour (T_si above T_v, Q_sh > 0), a bracketed search on [0, 1]
// (Q rises with the area from 0 at share 0), to a few roundings of Q_sh; 1
// when even the whole area passes less than Q_sh (the zone then takes it
// all). Elsewhere the false-position area search, and where it fails the
// bracketed search.
//
// The false-position area search starts from [0.01, 0.9] and keeps one end
// where the zone needs more than 0.9 of the plate: there it creeps, and
// mostly runs out of its 1000 passes, so that the bracketed search decided
// the answer anyway (in the cycle example nine in ten of its calls did);
// the bracketed search alone needs about ten evaluations.
double superheated_share(double Q_sh, double alfa2, double m_s, double cp_s, double m_r, double cp_v, double T_si,
                         double T_v, double A, const char *type)
{
    auto excess = [&](double share) { return entu(A * share, alfa2, m_s, cp_s, m_r, cp_v, T_si, T_v, type) - Q_sh; };
    const bool heat_to_vapour = Q_sh > 0.0 && T_si > T_v;
    if (!heat_to_vapour) {
        const double f = zone_area_fraction(SHARE_MAX_START, Q_sh, alfa2, m_s, cp_s, m_r, cp_v, T_si, T_v, A, type);
        if (f >= 0.0) return f;
    }
    const double excess_whole = excess(1.0);
    if (std::isnan(excess_whole)) return NaN;
    if (excess_whole <= 0.0) return 1.0;
    SearchTrace trace;
    const double share =
        bracketed_root(excess, 0.0, -Q_sh, 1.0, excess_whole, ROUNDING_MARGIN * std::fabs(Q_sh), BRACKET_MAX_PASSES, &trace);
    return trace.failed ? NaN : share;
}

// Heat of the superheated zone on `area` for vapour entering it at h_start
// and T_start, with cp_v at the zone's mean enthalpy, between h_start and
// h_start + Q / m_r: a fixed point from cp_start, so that the same area
// always gives the same heat.
bool superheated_zone_heat(const EvaporatorCase &c, double area, double h_start, double T_start, double cp_start,
                           double &Q_sh)
{
    double cp_v = cp_start;
    const double alfa2 = *c.evap.alfa2;
    const char *type = c.evap.tipo_intercambiador;
    for (int pass = 1; pass <= CPV_MAX_PASSES; ++pass) {
        Q_sh = entu(area, alfa2, c.m_s, c.cp_s, c.m_r, cp_v, c.T_si, T_start, type);
        const double h_out = h_start + Q_sh / c.m_r;
        const double cp_next = c.props("C", "P", c.P, "H", 0.5 * (h_start + h_out), c.refrigerant);
        if (!std::isfinite(cp_next)) return false;
        const bool settled = std::fabs(cp_next - cp_v) <= CPV_TOLERANCE * std::fabs(cp_v);
        if (settled) return std::isfinite(Q_sh);
        cp_v = cp_next;
    }
    return false;
}

double mean_quality_temperature(const EvaporatorCase &c, double x_out)
{
    return c.props("T", "P", c.P, "Q", 0.5 * (c.x_in + x_out), c.refrigerant);
}

} // namespace

double secondary_specific_heat(const char *secondary, double P_s, double T_si, PropertyFunction props)
{
    if (std::strcmp(secondary, RESERVED_SECONDARY_FLUID) == 0) return RESERVED_SECONDARY_CP;
    return props("C", "P", P_s, "T", T_si, secondary);
}

EvaporatorCase prepare_evaporator(const EvaporatorInputs &in, double A, const char *refrigerant,
                                  const char *secondary, const EvapRecord &evap, PropertyFunction props)
{
    EvaporatorCase c;
    c.h_in = in.h_in;
    c.m_r = in.m_r;
    c.P = in.P;
    c.T_si = in.T_si;
    c.m_s = in.m_s;
    c.A = A;
    c.refrigerant = refrigerant;
    c.evap = evap;
    c.props = props;
    c.h_l = props("H", "P", in.P, "Q", 0.0, refrigerant);
    c.h_v = props("H", "P", in.P, "Q", 1.0, refrigerant);
    c.x_in = props("Q", "P", in.P, "H", in.h_in, refrigerant);
    // Subcooled liquid at the inlet (the library gives it the quality -1):
    // the zones hold no liquid zone, so the two-phase zone starts from
    // saturated liquid; the liquid's warming is in the balance through h_in.
    if (in.h_in < c.h_l) c.x_in = 0.0;
    c.cp_s = secondary_specific_heat(secondary, in.P_s, in.T_si, props);
    const bool reserved = std::strcmp(secondary, RESERVED_SECONDARY_FLUID) == 0;
    c.inputs_finite = std::isfinite(in.h_in) && std::isfinite(in.m_r) && std::isfinite(in.P) &&
                      std::isfinite(in.T_si) && std::isfinite(in.m_s) && (reserved || std::isfinite(in.P_s));
    return c;
}

double evaporator_inlet_enthalpy(double h, double P, double m_r, double m_s, double T_si, double h_v, double x_in,
                                 double cp_s, double A, const char *refrigerant, EvapRecord evap,
                                 PropertyFunction props)
{
    const double alfa1 = *evap.alfa1;
    const double alfa2 = *evap.alfa2;
    const char *type = evap.tipo_intercambiador;
    const double cp_tp = phase_change_cp();

    if (h > h_v) {
        const double T_v = props("T", "P", P, "Q", 1.0, refrigerant);
        const double cp_v = props("C", "P", P, "H", 0.5 * (h_v + h), refrigerant);
        const double Q_sh = m_r * (h - h_v);
        const double f_sh = superheated_share(Q_sh, alfa2, m_s, cp_s, m_r, cp_v, T_si, T_v, A, type);
        const double T_mid = T_si - Q_sh / (m_s * cp_s);
        if (f_sh < 1.0) {
            const double T_tp = props("T", "P", P, "Q", 0.5 * (x_in + 1.0), refrigerant);
            const double Q_tp = entu(A * (1.0 - f_sh), alfa1, m_s, cp_s, m_r, cp_tp, T_mid, T_tp, type);
            return h_v - Q_tp / m_r;
        }
        const double Q = entu(A * 1.0, alfa2, m_s, cp_s, m_r, cp_v, T_si, T_v, type);
        return h - Q / m_r;
    }
    const double x = props("Q", "P", P, "H", h, refrigerant);
    const double T_tp = props("T", "P", P, "Q", 0.5 * (x_in + x), refrigerant);
    const double Q_tp = entu(A * 1.0, alfa1, m_s, cp_s, m_r, cp_tp, T_si, T_tp, type);
    return h - Q_tp / m_r;
}

double outlet_enthalpy_attempts(const EvaporatorCase &c, EvaporatorReport *report)
{
    auto R = [&](double h) {
        return evaporator_inlet_enthalpy(h, c.P, c.m_r, c.m_s, c.T_si, c.h_v, c.x_in, c.cp_s, c.A, c.refrigerant,
                                         c.evap, c.props);
    };
    FalsePositionRule rule;
    rule.max_passes = ATTEMPT_MAX_PASSES;
    rule.tolerance = ATTEMPT_TOLERANCE;
    int passes_left = ATTEMPT_PASS_BUDGET;
    for (int k = 1; k <= ATTEMPTS && passes_left > 0; ++k) {
        const double hi = HI_BASE + HI_STEP * k;
        const double lo = LO_FACTOR * hi;
        SearchTrace trace;
        rule.give_up_after = passes_left;
        const double x = false_position(lo, hi, c.h_in, R, relative_to_target, rule, &trace);
        if (report) report->attempt_passes += trace.passes;
        if (!trace.failed) {
            if (report) report->attempt = k;
            return x;
        }
        passes_left -= trace.passes;
    }
    if (report) report->attempts_out_of_budget = passes_left <= 0;
    return SEARCH_FAILED;
}

EvaporatorOutputs outputs_at_outlet_enthalpy(const EvaporatorCase &c, double h_out)
{
    const double alfa1 = *c.evap.alfa1;
    const double alfa2 = *c.evap.alfa2;
    const char *type = c.evap.tipo_intercambiador;
    const double cp_tp = phase_change_cp();
    const double C_s = c.m_s * c.cp_s;

    EvaporatorOutputs o;
    o.h_l = c.h_l;
    o.h_v = c.h_v;
    o.h_out = h_out;
    if (h_out > c.h_v) {
        const double T_v = c.props("T", "P", c.P, "Q", 1.0, c.refrigerant);
        const double cp_v = c.props("C", "P", c.P, "H", 0.5 * (c.h_v + h_out), c.refrigerant);
        o.Q_sh = c.m_r * (h_out - c.h_v);
        const double f_sh = superheated_share(o.Q_sh, alfa2, c.m_s, c.cp_s, c.m_r, cp_v, c.T_si, T_v, c.A, type);
        o.T_mid = c.T_si - o.Q_sh / C_s;
        if (f_sh < 1.0) {
            const double T_tp = mean_quality_temperature(c, 1.0);
            o.zone = ZONE_TWO_PHASE_AND_SUPERHEATED;
            o.f_tp = 1.0 - f_sh;
            o.Q_tp = entu(c.A * o.f_tp, alfa1, c.m_s, c.cp_s, c.m_r, cp_tp, o.T_mid, T_tp, type);
            o.T_so = o.T_mid - o.Q_tp / C_s;
            o.dT_sh = c.props("T", "P", c.P, "H", h_out, c.refrigerant) - T_tp;
        } else { // also a share that is not a number
            o.zone = ZONE_SUPERHEATED;
            o.f_tp = 0.0;
            o.Q_sh = entu(c.A * 1.0, alfa2, c.m_s, c.cp_s, c.m_r, cp_v, c.T_si, T_v, type);
            o.T_mid = c.T_si - o.Q_sh / C_s;
            o.T_so = o.T_mid;
            o.Q_tp = 0.0;
            o.dT_sh = c.props("T", "P", c.P, "H", h_out, c.refrigerant) - c.props("T", "P", c.P, "Q", 1.0, c.refrigerant);
        }
    } else {
        const double x_out = c.props("Q", "P", c.P, "H", h_out, c.refrigerant);
        const double T_tp = mean_quality_temperature(c, x_out);
        o.zone = ZONE_TWO_PHASE;
        o.f_tp = 1.0;
        o.Q_tp = entu(c.A * 1.0, alfa1, c.m_s, c.cp_s, c.m_r, cp_tp, c.T_si, T_tp, type);
        o.T_mid = c.T_si - o.Q_tp / C_s;
        o.T_so = o.T_mid;
        o.Q_sh = 0.0;
        o.dT_sh = 0.0;
    }
    o.T_dew = c.props("T", "P", c.P, "Q", 1.0, c.refrigerant);
    return o;
}

double outlet_enthalpy_limit(const EvaporatorCase &c)
{
    const double T_dew = c.props("T", "P", c.P, "Q", 1.0, c.refrigerant);
    if (c.T_si > T_dew) return c.props("H", "P", c.P, "T", c.T_si, c.refrigerant); // vapour at T_si
    const double T_bubble = c.props("T", "P", c.P, "Q", 0.0, c.refrigerant);
    if (c.T_si < T_bubble) return c.props("H", "P", c.P, "T", c.T_si, c.refrigerant); // liquid at T_si
    return c.h_v; // T_si within the saturation temperatures
}

bool is_physical(const EvaporatorCase &c, const EvaporatorOutputs &o, double h_limit)
{
    const double values[] = {o.h_l, o.h_v, o.T_dew, o.f_tp, o.Q_tp, o.Q_sh, o.T_mid, o.T_so, o.zone, o.h_out, o.dT_sh};
    for (double v : values)
        if (!std::isfinite(v)) return false;
    if (!(o.f_tp >= 0.0 && o.f_tp <= 1.0)) return false;
    // Between the inlet and the state at the secondary inlet temperature,
    // whichever way the heat flows.
    if (!(o.h_out >= std::fmin(c.h_in, h_limit) && o.h_out <= std::fmax(c.h_in, h_limit))) return false;
    // Both balances: the refrigerant's to the attempts' tolerance, the
    // secondary fluid's to rounding.
    const double Q = o.Q_tp + o.Q_sh;
    const double refrigerant_error = std::fabs(Q - c.m_r * (o.h_out - c.h_in));
    const double refrigerant_allowed =
        BALANCE_TOLERANCE * std::fabs(c.m_r * c.h_in) + ROUNDING_BALANCE * std::fabs(c.m_r) * (std::fabs(c.h_in) + std::fabs(o.h_out));
    const double C_s = c.m_s * c.cp_s;
    const double secondary_error = std::fabs(C_s * (c.T_si - o.T_so) - Q);
    return refrigerant_error <= refrigerant_allowed && secondary_error <= ROUNDING_BALANCE * std::fabs(C_s * c.T_si);
}

namespace {

// The inlet enthalpy implied by a two-phase outlet h on the whole area,
// less the actual one.
double two_phase_residual(const EvaporatorCase &c, double h)
{
    const double x_out = c.props("Q", "P", c.P, "H", h, c.refrigerant);
    const double T = mean_quality_temperature(c, x_out);
    const double Q_tp = entu(c.A * 1.0, *c.evap.alfa1, c.m_s, c.cp_s, c.m_r, phase_change_cp(), c.T_si, T,
                             c.evap.tipo_intercambiador);
    return h - Q_tp / c.m_r - c.h_in;
}

// A secondary fluid no warmer than the two-phase refrigerant: heat flows
// to it, the refrigerant partly condenses, and the outlet lies in
// [max(h_l, h_limit), h_in] on the whole area (code 2).
bool solve_reverse_two_phase(const EvaporatorCase &c, double h_limit, EvaporatorOutputs &o, EvaporatorReport *report)
{
    auto no_solution = [&](const char *why) {
        if (report) report->no_solution = why;
        return false;
    };
    const char *const UNBALANCED = "the secondary fluid is not warmer than the refrigerant, and the zone model gives "
                                   "no outlet enthalpy that meets both balances between h_in and h(P, T_si)";
    if (!(c.h_in >= c.h_l))
        return no_solution("the inlet is subcooled liquid and the secondary fluid is not warmer than the refrigerant");
    const double h_end = std::fmax(c.h_l, h_limit); // the lowest outlet the zones hold
    const double G_in = two_phase_residual(c, c.h_in); // -Q_tp / m_r: >= 0 here
    int passes = 1;
    double h_out = c.h_in;
    if (G_in != 0.0) {
        if (!(h_end < c.h_in)) return no_solution(UNBALANCED);
        const double G_end = two_phase_residual(c, h_end);
        ++passes;
        if (G_end > 0.0) {
            if (report) report->search_passes = passes;
            return no_solution("the secondary fluid is colder than the refrigerant and would condense it beyond "
                               "saturated liquid, which the zones do not represent");
        }
        SearchTrace trace;
        auto G = [&](double h) { return two_phase_residual(c, h); };
        h_out = bracketed_root(G, h_end, G_end, c.h_in, G_in, ZONE_SEARCH_TOLERANCE * (c.h_in - h_end),
                               BRACKET_MAX_PASSES, &trace);
        passes += trace.evaluations;
        if (trace.failed) {
            if (report) report->search_passes = passes;
            return no_solution(UNBALANCED);
        }
    }
    if (report) report->search_passes = passes;
    o = outputs_at_outlet_enthalpy(c, h_out);
    if (report) report->path = EvaporatorPath::two_phase_search;
    return is_physical(c, o, h_limit) || no_solution(UNBALANCED);
}

// Where the zones' answer would leave the vapour warmer than the secondary
// fluid that warms it (h_out above h(P, T_si)): with cp_v taken at the
// zone's mean enthalpy, the effectiveness relation lets the vapour take
// more heat than warming it to T_si needs wherever its specific heat rises
// along the zone and the zone is long enough to bring it to T_si (a tiny
// flow at a low pressure: 1.3 g/s of R290 at 0.98 bar with glycol at
// 12 degC leaves 0.02 K above the glycol, 32 J/kg above h(P, T_si)). The
// vapour then leaves at T_si: Q_sh = m_r (h(P, T_si) - h_v), T_mid follows,
// and the two-phase zone takes the share that evaporates the refrigerant
// from T_mid; the superheated zone has the rest, which passes at least
// Q_sh. False when no share of the two-phase zone balances.
bool solve_outlet_at_secondary_temperature(const EvaporatorCase &c, double h_limit, double T_v, double T_tp,
                                           EvaporatorOutputs &o, EvaporatorReport *report)
{
    const double alfa1 = *c.evap.alfa1;
    const double alfa2 = *c.evap.alfa2;
    const char *type = c.evap.tipo_intercambiador;
    const double C_s = c.m_s * c.cp_s;
    const double Q_sh = c.m_r * (h_limit - c.h_v);
    const double T_mid = c.T_si - Q_sh / C_s;
    auto G = [&](double f_tp) {
        return c.h_v - entu(c.A * f_tp, alfa1, c.m_s, c.cp_s, c.m_r, phase_change_cp(), T_mid, T_tp, type) / c.m_r -
               c.h_in;
    };
    const double G_whole = G(1.0);
    if (!(G_whole < 0.0)) return false;
    SearchTrace trace;
    const double f_tp = bracketed_root(G, 0.0, c.h_v - c.h_in, 1.0, G_whole, ZONE_SEARCH_TOLERANCE * (c.h_v - c.h_in),
                                       BRACKET_MAX_PASSES, &trace);
    if (report) report->search_passes += static_cast<int>(trace.evaluations) + 1;
    if (trace.failed) return false;
    // The superheated zone on the rest of the area passes at least Q_sh.
    const double cp_v = c.props("C", "P", c.P, "H", 0.5 * (c.h_v + h_limit), c.refrigerant);
    const double Q_sh_most = entu(c.A * (1.0 - f_tp), alfa2, c.m_s, c.cp_s, c.m_r, cp_v, c.T_si, T_v, type);
    if (!(Q_sh_most >= Q_sh)) return false;
    o.zone = ZONE_TWO_PHASE_AND_SUPERHEATED;
    o.f_tp = f_tp;
    o.Q_sh = Q_sh;
    o.Q_tp = entu(c.A * f_tp, alfa1, c.m_s, c.cp_s, c.m_r, phase_change_cp(), T_mid, T_tp, type);
    o.h_out = h_limit;
    o.T_mid = T_mid;
    o.T_so = T_mid - o.Q_tp / C_s;
    o.dT_sh = c.props("T", "P", c.P, "H", h_limit, c.refrigerant) - T_tp;
    if (report) report->outlet_at_secondary_temperature = true;
    return is_physical(c, o, h_limit);
}

// The two zones for a superheated share of the plate: the vapour's heat,
// its outlet enthalpy, the secondary fluid between the zones and the
// two-phase zone's heat.
struct Layout {
    double Q_sh, h_out, T_mid, Q_tp;
};

// The outputs of a two-phase-and-superheated outlet at the share f
// (superheat and the checks are the caller's).
void take_layout(const Layout &z, double f, double C_s, EvaporatorOutputs &o)
{
    o.zone = ZONE_TWO_PHASE_AND_SUPERHEATED;
    o.f_tp = 1.0 - f;
    o.Q_sh = z.Q_sh;
    o.Q_tp = z.Q_tp;
    o.h_out = z.h_out;
    o.T_mid = z.T_mid;
    o.T_so = z.T_mid - z.Q_tp / C_s;
}

} // namespace

bool solve_by_share_with_held_cp(const EvaporatorCase &c, double h_limit, EvaporatorOutputs &o,
                                 EvaporatorReport *report)
{
    const double alfa1 = *c.evap.alfa1;
    const double alfa2 = *c.evap.alfa2;
    const char *type = c.evap.tipo_intercambiador;
    const double cp_tp = phase_change_cp();
    const double C_s = c.m_s * c.cp_s;
    // A two-phase (or subcooled) inlet, heat flowing to the refrigerant.
    if (!(c.h_in < c.h_v && c.m_r > 0.0 && c.m_s > 0.0 && std::isfinite(c.cp_s) && c.cp_s > 0.0)) return false;
    const double T_v = c.props("T", "P", c.P, "Q", 1.0, c.refrigerant);
    if (!(std::isfinite(T_v) && c.T_si > T_v && std::isfinite(h_limit) && h_limit > c.h_v)) return false;
    const double T_tp = mean_quality_temperature(c, 1.0);
    if (!std::isfinite(T_tp)) return false;
    // The whole area two-phase must imply an inlet below h_in; otherwise
    // the outlet is two-phase (left to the other searches).
    const double F_0 = c.h_v - entu(c.A, alfa1, c.m_s, c.cp_s, c.m_r, cp_tp, c.T_si, T_tp, type) / c.m_r - c.h_in;
    const double F_1 = c.h_v - c.h_in;
    if (!(F_0 < 0.0)) return false;
    const double tolerance = ZONE_SEARCH_TOLERANCE * F_1;

    Layout z{};
    double cp_v = NaN; // held within a share search
    auto layout = [&](double f) {
        z.Q_sh = f > 0.0 ? entu(c.A * f, alfa2, c.m_s, c.cp_s, c.m_r, cp_v, c.T_si, T_v, type) : 0.0;
        z.h_out = c.h_v + z.Q_sh / c.m_r;
        z.T_mid = c.T_si - z.Q_sh / C_s;
        z.Q_tp = entu(c.A * (1.0 - f), alfa1, c.m_s, c.cp_s, c.m_r, cp_tp, z.T_mid, T_tp, type);
        return c.h_v - z.Q_tp / c.m_r - c.h_in;
    };
    int evaluations = 0;
    double f = NaN;
    // The share for the held cp_v, and the residual of the specific heat:
    // cp at the mean enthalpy of the zone that share gives, less cp_v.
    auto cp_residual = [&](double cp) {
        cp_v = cp;
        SearchTrace trace;
        f = bracketed_root(layout, 0.0, F_0, 1.0, F_1, tolerance, BRACKET_MAX_PASSES, &trace);
        evaluations += static_cast<int>(trace.evaluations);
        if (trace.failed) return NaN;
        layout(f); // the zones at the share found
        return c.props("C", "P", c.P, "H", 0.5 * (c.h_v + z.h_out), c.refrigerant) - cp;
    };
    // From cp of the zone up to the vapour at T_si: a plain step, then
    // secant steps on the residual (it changes slowly with cp_v: the plain
    // step alone gains a factor of about 250 a pass).
    double cp_a = c.props("C", "P", c.P, "H", 0.5 * (c.h_v + h_limit), c.refrigerant);
    double r_a = cp_residual(cp_a);
    int cp_passes = 1;
    bool settled = std::fabs(r_a) <= CPV_TOLERANCE * std::fabs(cp_a);
    double cp_b = cp_a + r_a, r_b = r_a;
    while (!settled && std::isfinite(r_a) && cp_passes < CPV_MAX_PASSES) {
        r_b = cp_residual(cp_b);
        ++cp_passes;
        if (!std::isfinite(r_b)) break;
        settled = std::fabs(r_b) <= CPV_TOLERANCE * std::fabs(cp_b);
        if (settled) break;
        // The secant step; the plain step where the secant has nothing to go
        // on or leaves the range a specific heat has.
        double cp_next = cp_b + r_b;
        if (r_b != r_a) {
            const double secant = cp_b - r_b * (cp_b - cp_a) / (r_b - r_a);
            if (secant > 0.0 && std::isfinite(secant)) cp_next = secant;
        }
        cp_a = cp_b, r_a = r_b;
        cp_b = cp_next;
    }
    if (report) {
        report->search_passes = evaluations;
        report->cp_passes = cp_passes;
    }
    if (!settled) return false;
    o.h_l = c.h_l;
    o.h_v = c.h_v;
    o.T_dew = T_v;
    if (report) report->path = EvaporatorPath::share_with_held_cp;
    if (z.h_out > h_limit) return solve_outlet_at_secondary_temperature(c, h_limit, T_v, T_tp, o, report);
    take_layout(z, f, C_s, o);
    o.dT_sh = c.props("T", "P", c.P, "H", z.h_out, c.refrigerant) - T_tp;
    return is_physical(c, o, h_limit);
}

bool solve_by_zone_share(const EvaporatorCase &c, double h_limit, EvaporatorOutputs &o, EvaporatorReport *report)
{
    const double alfa1 = *c.evap.alfa1;
    const char *type = c.evap.tipo_intercambiador;
    const double cp_tp = phase_change_cp();
    const double C_s = c.m_s * c.cp_s;
    int passes = 0;
    auto count = [&]() {
        if (report) report->search_passes = passes;
    };

    auto no_solution = [&](const char *why) {
        if (report) report->no_solution = why;
        return false;
    };
    const char *const NOT_FINITE = "a property of the refrigerant or of the secondary fluid is not a finite number";
    const char *const UNBALANCED = "the zone model gives no outlet enthalpy that meets both balances between h_in "
                                   "and h(P, T_si)";

    const double T_v = c.props("T", "P", c.P, "Q", 1.0, c.refrigerant);
    if (!std::isfinite(T_v) || !std::isfinite(h_limit) || !std::isfinite(c.h_v) || !std::isfinite(c.cp_s))
        return no_solution(NOT_FINITE);
    // cp_v's starting point: the superheated zone's mean enthalpy, up to the
    // vapour at T_si (h_v itself when the secondary fluid is not warmer).
    const double cp_start = c.props("C", "P", c.P, "H", 0.5 * (c.h_v + std::fmax(h_limit, c.h_v)), c.refrigerant);

    o.h_l = c.h_l;
    o.h_v = c.h_v;
    o.T_dew = T_v;

    // Vapour at the inlet: no two-phase zone; the superheated zone takes
    // the whole area, from the inlet state.
    if (c.h_in >= c.h_v) {
        const double T_in = c.props("T", "P", c.P, "H", c.h_in, c.refrigerant);
        double Q_sh = NaN;
        if (!superheated_zone_heat(c, c.A, c.h_in, T_in, cp_start, Q_sh)) return no_solution(NOT_FINITE);
        o.zone = ZONE_SUPERHEATED;
        o.f_tp = 0.0;
        o.Q_sh = Q_sh;
        o.Q_tp = 0.0;
        o.h_out = c.h_in + Q_sh / c.m_r;
        o.T_mid = c.T_si - Q_sh / C_s;
        o.T_so = o.T_mid;
        o.dT_sh = c.props("T", "P", c.P, "H", o.h_out, c.refrigerant) - T_v;
        if (report) report->path = EvaporatorPath::vapour_inlet;
        if (!(o.h_out > c.h_v))
            return no_solution("the secondary fluid would condense the vapour at the inlet, which the zones of a "
                               "vapour inlet do not represent");
        if (o.h_out > h_limit && h_limit > c.h_in) {
            // The vapour would leave warmer than the secondary fluid (cp_v
            // at the zone's mean enthalpy): it leaves at T_si.
            o.Q_sh = c.m_r * (h_limit - c.h_in);
            o.h_out = h_limit;
            o.T_mid = c.T_si - o.Q_sh / C_s;
            o.T_so = o.T_mid;
            o.dT_sh = c.props("T", "P", c.P, "H", h_limit, c.refrigerant) - T_v;
            if (report) report->outlet_at_secondary_temperature = true;
        }
        return is_physical(c, o, h_limit) || no_solution(UNBALANCED);
    }

    const double T_tp = mean_quality_temperature(c, 1.0);
    // The zones for a superheated share f, and the inlet enthalpy they imply.
    auto layout = [&](double f, Layout &z) {
        z.Q_sh = 0.0;
        if (f > 0.0 && !superheated_zone_heat(c, c.A * f, c.h_v, T_v, cp_start, z.Q_sh)) return NaN;
        z.h_out = c.h_v + z.Q_sh / c.m_r;
        z.T_mid = c.T_si - z.Q_sh / C_s;
        z.Q_tp = entu(c.A * (1.0 - f), alfa1, c.m_s, c.cp_s, c.m_r, cp_tp, z.T_mid, T_tp, type);
        return c.h_v - z.Q_tp / c.m_r;
    };
    Layout z{};
    const double h_implied_whole = layout(0.0, z);
    if (!std::isfinite(h_implied_whole)) return no_solution(NOT_FINITE);
    if (!(z.Q_tp > 0.0)) return solve_reverse_two_phase(c, h_limit, o, report); // heat flows to the secondary fluid
    const double tolerance = ZONE_SEARCH_TOLERANCE * (c.h_v - c.h_in);

    if (h_implied_whole < c.h_in) {
        // Part of the area evaporates the refrigerant; the rest superheats it.
        auto F = [&](double f) { return layout(f, z) - c.h_in; };
        SearchTrace trace;
        const double f =
            bracketed_root(F, 0.0, h_implied_whole - c.h_in, 1.0, c.h_v - c.h_in, tolerance, BRACKET_MAX_PASSES, &trace);
        passes += trace.evaluations;
        count();
        if (trace.failed) return no_solution(UNBALANCED);
        layout(f, z); // the zones at the share found
        take_layout(z, f, C_s, o);
        if (report) report->path = EvaporatorPath::share_search;
        if (z.h_out > h_limit)
            return solve_outlet_at_secondary_temperature(c, h_limit, T_v, T_tp, o, report) || no_solution(UNBALANCED);
        o.dT_sh = c.props("T", "P", c.P, "H", z.h_out, c.refrigerant) - T_tp;
        return is_physical(c, o, h_limit) || no_solution(UNBALANCED);
    }

    // Even the whole area leaves the refrigerant two-phase: outlet in
    // [h_start, h_v], from the inlet or, for a subcooled inlet, from
    // saturated liquid (the zones hold no liquid zone).
    const double h_start = std::fmax(c.h_in, c.h_l);
    double h_out = c.h_v;
    if (h_implied_whole > c.h_in) {
        const double G_start = two_phase_residual(c, h_start);
        const double G_v = two_phase_residual(c, c.h_v);
        passes += 2;
        if (c.h_in < c.h_l && G_start > 0.0) {
            count();
            return no_solution("the inlet is subcooled liquid, and the secondary fluid cannot warm it to saturation");
        }
        if (G_v <= 0.0 && G_start < 0.0) {
            h_out = c.h_v; // within rounding of the end of evaporation
        } else {
            SearchTrace trace;
            auto G = [&](double h) { return two_phase_residual(c, h); };
            h_out = bracketed_root(G, h_start, G_start, c.h_v, G_v, tolerance, BRACKET_MAX_PASSES, &trace);
            passes += trace.evaluations;
            if (trace.failed) {
                count();
                return no_solution(UNBALANCED);
            }
        }
    }
    count();
    o = outputs_at_outlet_enthalpy(c, h_out);
    if (report) report->path = EvaporatorPath::two_phase_search;
    return is_physical(c, o, h_limit) || no_solution(UNBALANCED);
}

EvaporatorOutputs evaporator_outputs(const EvaporatorCase &c, double h_memory, EvaporatorReport *report)
{
    if (!c.inputs_finite) {
        // Nothing to solve: the saturation values of P, and NaN for the rest.
        EvaporatorOutputs o;
        o.h_l = c.h_l;
        o.h_v = c.h_v;
        o.T_dew = c.props("T", "P", c.P, "Q", 1.0, c.refrigerant);
        o.f_tp = o.Q_tp = o.Q_sh = o.T_mid = o.T_so = o.zone = o.h_out = o.dT_sh = NaN;
        if (report) report->path = EvaporatorPath::non_finite_input;
        return o;
    }
    const double h_limit = outlet_enthalpy_limit(c); // for the test of every answer and the share searches
    EvaporatorOutputs quick;
    if (solve_by_share_with_held_cp(c, h_limit, quick, report)) return quick;
    if (report) *report = EvaporatorReport();
    const double h_attempts = outlet_enthalpy_attempts(c, report);
    if (h_attempts != SEARCH_FAILED) {
        if (report) report->attempts_converged = true;
        const EvaporatorOutputs o = outputs_at_outlet_enthalpy(c, h_attempts);
        if (is_physical(c, o, h_limit)) {
            if (report) report->path = EvaporatorPath::attempts;
            return o;
        }
    }
    if (report) report->attempt = 0;
    EvaporatorOutputs o;
    if (solve_by_zone_share(c, h_limit, o, report)) return o;
    if (report) report->path = EvaporatorPath::fallback;
    return outputs_at_outlet_enthalpy(c, h_memory);
}
