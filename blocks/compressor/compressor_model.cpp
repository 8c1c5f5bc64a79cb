#include "compressor_model.h"

#include <cmath>
#include <limits>

#include "search.h"

namespace {

constexpr double BRACKET_STEP = 1000.0; // Pa
constexpr int BRACKET_MAX_PASSES = 100;
constexpr double SECANT_TOLERANCE = 1e-6;
constexpr int SECANT_MAX_PASSES = 1000;
// Second starting point of the secant when the walk fails, times the guess.
constexpr double FALLBACK_FACTOR = 0.9;

} // namespace

double compressor_mass_flow(double Ps, double Pd, double h, double N, double St, double c, const char *fluid,
                            PropertyFunction props)
{
    const double rho = props("D", "P", Ps, "H", h, fluid);
    const double v = 1.0 / rho;
    const double cv = props("O", "P", Ps, "Q", 1.0, fluid);
    const double cp = props("C", "P", Ps, "Q", 1.0, fluid);
    return (St - c * St * (std::pow(Pd / Ps, cv / cp) - 1.0)) * N / v;
}

double mass_flow_residual(double Ps, double m, double Pd, double h, double N, double St, double c, const char *fluid,
                          PropertyFunction props)
{
    return (m - compressor_mass_flow(Ps, Pd, h, N, St, c, fluid, props)) / m;
}

namespace {

// The walk's end and the model's mass flows at its start and at its end,
// which the secant takes instead of evaluating them again.
struct Walk {
    double x;       // the point reached, or SUCTION_SEARCH_FAILED
    double flow_x0; // the mass flow at the start
    double flow_x;  // the mass flow at the point reached (NaN when it failed)
};

Walk walk_to_sign_change(double x0, double m, double Pd, double h, double N, double St, double c, const char *fluid,
                         PropertyFunction props, SuctionSearchPasses *passes)
{
    // The residual (m - flow) / m, the expression of mass_flow_residual.
    auto flow_at = [&](double Ps) {
        if (passes) ++passes->evaluations;
        return compressor_mass_flow(Ps, Pd, h, N, St, c, fluid, props);
    };
    const double flow_x0 = flow_at(x0);
    const double r0 = (m - flow_x0) / m;
    double direction = 1.0;
    double x = x0 + direction * BRACKET_STEP;
    double flow_x = flow_at(x);
    double r = (m - flow_x) / m;
    double r_previous = r0;
    int pass = 1;
    bool failed = false;
    const bool excess = r0 < 0.0; // the model delivers more than the demand
    // Otherwise less than the demand, or a residual that is not a number:
    // the walk goes on while the residual keeps the sign of the start's, and
    // turns where a step made it worse.
    do {
        ++pass;
        if (excess ? !(r > r_previous) : !(r_previous > r)) direction = -direction;
        r_previous = r;
        x += direction * BRACKET_STEP;
        // Back at the start (after a first step the wrong way): its flow is
        // known.
        flow_x = x == x0 ? flow_x0 : flow_at(x);
        r = (m - flow_x) / m;
        if (pass > BRACKET_MAX_PASSES) failed = true;
    } while ((excess ? r < 0.0 : r > 0.0) && !failed);
    if (passes) {
        passes->bracket = pass;
        passes->bracket_failed = failed;
    }
    if (failed) return {SUCTION_SEARCH_FAILED, flow_x0, std::numeric_limits<double>::quiet_NaN()};
    return {x, flow_x0, flow_x};
}

} // namespace

double bracket_suction_pressure(double x0, double m, double Pd, double h, double N, double St, double c,
                                const char *fluid, PropertyFunction props, SuctionSearchPasses *passes)
{
    return walk_to_sign_change(x0, m, Pd, h, N, St, c, fluid, props, passes).x;
}

double solve_suction_pressure(double x0, double m, double Pd, double h, double N, double St, double c,
                              const char *fluid, PropertyFunction props, SuctionSearchPasses *passes)
{
    if (!(m > 0.0)) return SUCTION_SEARCH_FAILED; // no demand to meet: the residual is undefined
    // The secant on (x1, x2) replaces x1 where the model delivers more than
    // the demand, x2 otherwise: false position with x1 as the upper end.
    const double x1 = x0;
    const Walk walk = walk_to_sign_change(x0, m, Pd, h, N, St, c, fluid, props, passes);
    const double x2 = walk.x == SUCTION_SEARCH_FAILED ? FALLBACK_FACTOR * x0 : walk.x;
    // The secant's two ends are the walk's start and end, whose flows the
    // walk computed: the model is deterministic, so taking them gives the
    // answer of evaluating them again, bit for bit.
    int calls = 0;
    auto flow = [&](double Ps) {
        ++calls;
        if (calls == 1 && Ps == x1) return walk.flow_x0; // upper_end_first: x1, then x2
        if (calls == 2 && Ps == x2 && walk.x != SUCTION_SEARCH_FAILED) return walk.flow_x;
        if (passes) ++passes->evaluations;
        return compressor_mass_flow(Ps, Pd, h, N, St, c, fluid, props);
    };

    FalsePositionRule rule;
    rule.max_passes = SECANT_MAX_PASSES;
    rule.tolerance = SECANT_TOLERANCE;
    rule.upper_end_first = true; // m1 at x1, then m2 at x2
    SearchTrace trace;
    const double x3 = false_position(x2, x1, m, flow, relative_to_target, rule, &trace);
    if (passes) passes->secant = trace.passes;
    return trace.failed ? SUCTION_SEARCH_FAILED : x3;
}

namespace {

// The discharge state and the power at the suction pressure found.
CompressorOutputs outputs_at_suction(const CompressorParameters &p, const CompressorInputs &in, double Ps,
                                     const char *fluid, PropertyFunction props)
{
    CompressorOutputs out;
    out.Ps = Ps;
    if (!(in.m > 0.0)) {
        // No flow through the compressor: no discharge state to compute.
        out.h_dis = std::numeric_limits<double>::quiet_NaN();
        out.W = std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    const double s = props("S", "P", out.Ps, "H", in.h_s, fluid);
    const double h_is = props("H", "P", in.Pd, "S", s, fluid);
    const double T_sat = props("T", "P", in.Pd, "Q", 1.0, fluid);
    const double h_v = props("H", "P", in.Pd, "Q", 1.0, fluid);
    const double cp_v = props("C", "P", in.Pd, "Q", 1.0, fluid);
    const double T_dis = T_sat + (h_is - h_v) / cp_v;
    out.W = p.a + p.b * in.m * (h_is - in.h_s);
    out.h_dis = in.h_s + (out.W - p.UA_vsc * (T_dis - in.T_amb)) / in.m;
    return out;
}

void add_passes(SuctionSearchPasses *total, const SuctionSearchPasses &more)
{
    if (!total) return;
    total->bracket += more.bracket;
    total->bracket_failed = total->bracket_failed || more.bracket_failed;
    total->secant += more.secant;
    total->evaluations += more.evaluations;
}

} // namespace

CompressorOutputs compressor_outputs(const CompressorParameters &p, const CompressorInputs &in, double Ps0,
                                     const char *fluid, PropertyFunction props, SuctionSearchPasses *passes)
{
    const double Ps = solve_suction_pressure(Ps0, in.m, in.Pd, in.h_s, in.N, p.St, p.c, fluid, props, passes);
    return outputs_at_suction(p, in, Ps, fluid, props);
}

CompressorOutputs compressor_outputs_from(const CompressorParameters &p, const CompressorInputs &in, double Ps_start,
                                          double Ps0, const char *fluid, PropertyFunction props,
                                          SuctionSearchPasses *passes)
{
    SuctionSearchPasses first, second;
    double Ps = solve_suction_pressure(Ps_start, in.m, in.Pd, in.h_s, in.N, p.St, p.c, fluid, props, &first);
    add_passes(passes, first);
    if (Ps == SUCTION_SEARCH_FAILED && Ps_start != Ps0 && in.m > 0.0) {
        Ps = solve_suction_pressure(Ps0, in.m, in.Pd, in.h_s, in.N, p.St, p.c, fluid, props, &second);
        add_passes(passes, second);
    }
    return outputs_at_suction(p, in, Ps, fluid, props);
}
