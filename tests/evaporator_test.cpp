// The Evaporator: plate geometry, the zone model and its outlet solver on
// real CoolProp over a grid of operating points, and the plug-in end to end
// in the kelvarn host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bound_properties.hpp"
#include "effectiveness.h"
#include "evaporator_geometry.h"
#include "evaporator_model.h"
#include "kelvarn_csv.hpp"
#include "kelvarn_run.hpp"

namespace {

// Fluid names of every property call, for the tests that count them.
std::vector<std::string> called_fluids;
// Passed as the property function of a case, this notes the fluid name and then forwards the call
// unchanged, so the results are those of the library itself. A free function has nowhere of its
// own to keep a record, so the names go to the namespace-level vector, which outlives a test:
// clear it before the calls to be counted.
double logging_coolprop(const char *o, const char *a, double x, const char *b, double y, const char *f)
{
    called_fluids.push_back(f);
    return coolprop()(o, a, x, b, y, f);
}

// --- Plate geometry -------------------------------------------------------

TEST(EvaporatorGeometry, ChannelsAndAreaFromThePlateCount)
{
    // N plates leave N - 1 channels, and the count per fluid rounds half of them up: 20 plates
    // give 19 channels and 9.5 becomes 10, while 21 plates give 20 channels and exactly 10. The
    // even and the odd count are both here because they differ in the rounding.
    EXPECT_EQ(channel_count(20), 19);
    EXPECT_EQ(channels_per_fluid(20), 10);
    EXPECT_EQ(channel_count(21), 20);
    EXPECT_EQ(channels_per_fluid(21), 10);
    // C with minus, D with plus: (0.05 - 0.02) m x (0.25 + 0.02) m.
    const double A_p = plate_area(0.01, 0.05, 0.25);
    EXPECT_NEAR(A_p, 0.03 * 0.27, 1e-17);
    // The wrong signs must be told apart from the right ones. The plate area is 0.0081 m2; D with
    // minus would give 0.0069 and C with plus 0.0189, so both differ by more than the 0.001 asked
    // for here.
    EXPECT_GT(std::fabs(A_p - 0.03 * 0.23), 1e-3);
    EXPECT_GT(std::fabs(A_p - 0.07 * 0.27), 1e-3);

    // The nine inputs stand in the argument order of plate_geometry. The second row changes just
    // the plate count of the first, and the third just C and D, so a failing row points at the
    // term that is wrong.
    struct Case {
        double NP, F1, C, D, F, G, Wx, Wp, rho;
        double gap, area, volume; // evaluated independently in Python
    };
    const Case cases[] = {
        {20, 0.01, 0.05, 0.25, 0.004, 0.046, 1.2, 0.05, 8000, 0.0022228775234578724, 0.1458, 0.0001800530794000877},
        {21, 0.01, 0.05, 0.25, 0.004, 0.046, 1.2, 0.05, 8000, 0.00208925163289649, 0.1539, 0.0001692293822646157},
        {20, 0.01, 0.072, 0.26, 0.004, 0.046, 1.2, 0.05, 8000, 0.002380867176800184, 0.26208, 0.00034665426094210674},
    };
    for (const Case &c : cases) {
        const PlateGeometry g = plate_geometry(c.NP, c.F1, c.C, c.D, c.F, c.G, c.Wx, c.Wp, c.rho);
        EXPECT_NEAR(g.gap, c.gap, 1e-12 * c.gap) << c.NP << " plates";
        EXPECT_NEAR(g.area, c.area, 1e-12 * c.area) << c.NP << " plates";
        EXPECT_NEAR(g.volume, c.volume, 1e-12 * c.volume) << c.NP << " plates";
        // This ties the total to plate_area instead of to a stored number: the heat-transfer area
        // counts two plates fewer than the stack. For 20 plates that is 18 x 0.0081 = 0.1458 m2,
        // for 21 it is 19 x 0.0081 = 0.1539 m2.
        EXPECT_NEAR(g.area, (c.NP - 2) * plate_area(c.F1, c.C, c.D), 1e-15);
    }
    EXPECT_FALSE(std::isfinite(plate_geometry(1, 0.01, 0.05, 0.25, 0.004, 0.046, 1.2, 0.05, 8000).gap))
        << "one plate leaves no channel";
}

// --- Zone model and outlet solver -----------------------------------------

constexpr double P_EVAP = 290000;  // R134a, about 0 degC saturation
constexpr double H_IN = 250000;    // after the expansion valve
constexpr double P_SECONDARY = 2e5;

// An exchanger with fixed plate dimensions and coefficients, of which a test picks the plate count
// and the type. The record in it stores the addresses of this object's own alfa1 and alfa2, so the
// object has to stay alive while a case uses the record, and a copied object's record would still
// point at the original's coefficients. Hence the helpers take it by reference.
struct Exchanger {
    double alfa1 = 1500, alfa2 = 300;
    EvapRecord evap;
    double area;
    Exchanger(double plates, const char *type)
    {
        evap.alfa1 = &alfa1;
        evap.alfa2 = &alfa2;
        std::strcpy(evap.tipo_intercambiador, type);
        // With these dimensions one plate has 0.052 x 0.28 = 0.01456 m2, so 20 plates give 0.26208
        // m2 and 25 give 0.33488 m2. The dimensions repeat those in exchanger_json, and the block
        // tests compare the host's output with this object, so the two sets must be changed
        // together.
        area = plate_geometry(plates, 0.01, 0.072, 0.26, 0.004, 0.046, 1.2, 0.05, 8000).area;
    }
};

// Refrigerant, evaporating pressure and secondary pressure are fixed here; a test that needs
// others calls prepare_evaporator itself. The last argument lets a test put a logging or failing
// function in place of the property library.
EvaporatorCase make_case(const Exchanger &x, double h_in, double m_r, double T_si, double m_s, const char *secondary,
                         PropertyFunction props = coolprop())
{
    return prepare_evaporator({h_in, m_r, P_EVAP, T_si, m_s, P_SECONDARY}, x.area, "R134a", secondary, x.evap, props);
}

// Both balances, the ranges and the zone layout of a solution. `tolerance`
// is the refrigerant balance allowed, in W.
void expect_sound(const EvaporatorCase &c, const EvaporatorOutputs &o, double tolerance, const std::string &where)
{
    const double Q = o.Q_tp + o.Q_sh;
    const double C_s = c.m_s * c.cp_s;
    EXPECT_NEAR(Q, c.m_r * (o.h_out - c.h_in), tolerance) << where << ": refrigerant balance";
    // The allowance is scaled by C_s T_si and not by Q, because T_so is close to T_si and the
    // difference of the two carries the rounding of the full temperatures. With C_s = 400 W/K and
    // 285 K it is about 1.1e-7 W, even where Q itself is small.
    EXPECT_NEAR(C_s * (c.T_si - o.T_so), Q, 1e-12 * C_s * c.T_si) << where << ": secondary balance";
    EXPECT_GE(o.f_tp, 0.0) << where;
    EXPECT_LE(o.f_tp, 1.0) << where;
    EXPECT_GE(o.h_out, c.h_in) << where;
    // The refrigerant cannot leave warmer than the secondary fluid enters, so its enthalpy at the
    // secondary inlet temperature bounds the outlet. This holds for heat flowing into the
    // refrigerant; expect_balanced covers the other direction.
    EXPECT_LE(o.h_out, outlet_enthalpy_limit(c)) << where;
    EXPECT_GE(o.Q_tp, 0.0) << where;
    EXPECT_GE(o.Q_sh, 0.0) << where;
    EXPECT_GE(o.dT_sh, 0.0) << where;
    // The secondary fluid meets the superheated zone first and the two-phase zone after it, so it
    // cools from T_si to T_mid to T_so. When one zone has the whole plate there is no point
    // between zones, and T_mid equals T_so, which the branches below check exactly.
    EXPECT_LE(o.T_so, o.T_mid) << where;
    EXPECT_LE(o.T_mid, c.T_si) << where;
    if (o.zone == ZONE_TWO_PHASE) {
        EXPECT_LE(o.h_out, c.h_v) << where;
        EXPECT_EQ(o.f_tp, 1.0) << where;
        EXPECT_EQ(o.Q_sh, 0.0) << where;
        EXPECT_EQ(o.T_mid, o.T_so) << where;
    } else if (o.zone == ZONE_TWO_PHASE_AND_SUPERHEATED) {
        EXPECT_GT(o.h_out, c.h_v) << where;
        // The two heats get different tolerances. Q_sh must match the enthalpy rise above h_v
        // closely whichever way the outlet was found, while the residual that the solver leaves in
        // the refrigerant balance is let into Q_tp.
        EXPECT_NEAR(o.Q_sh, c.m_r * (o.h_out - c.h_v), 1e-9 * o.Q_sh) << where;
        EXPECT_NEAR(o.Q_tp, c.m_r * (c.h_v - c.h_in), tolerance) << where;
    } else {
        EXPECT_EQ(o.zone, ZONE_SUPERHEATED) << where;
        EXPECT_EQ(o.f_tp, 0.0) << where;
        EXPECT_EQ(o.T_mid, o.T_so) << where;
    }
}

// The tolerance depends on the path in the report, since the solvers stop on different measures.
// At 6 g/s, 250 kJ/kg in and 400 kJ/kg out, the attempts are allowed 1e-6 x 0.006 x 250000 =
// 0.0015 W and the zone searches 2e-9 x 0.006 x 150000 = 1.8e-6 W. The rounding term, here 2.4e-9
// W, keeps the limit above zero when the outlet hardly differs from the inlet.
double refrigerant_tolerance(const EvaporatorCase &c, const EvaporatorOutputs &o, const EvaporatorReport &r)
{
    // The attempts stop at a relative residual of 1e-6 on h_in; the zone
    // searches within 1e-9 of the enthalpy rise, or where the bracket has
    // closed on the relations' own rounding (the cross-flow relation at the
    // tiny capacity ratio of an evaporating stream, CoolProp's cp(P, h)).
    const double rounding = 1e-12 * c.m_r * std::fabs(o.h_out);
    if (r.path == EvaporatorPath::attempts) return 1e-6 * c.m_r * c.h_in + rounding;
    return 2e-9 * c.m_r * std::fabs(o.h_out - c.h_in) + rounding;
}

struct GridSpec {
    const char *type, *secondary;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GridSpec. Without it a parameter would be printed as raw bytes, here two pointers, which say
// nothing to the reader.
void PrintTo(const GridSpec &g, std::ostream *os) { *os << g.type << " with " << g.secondary; }

class EvaporatorGrid : public ::testing::TestWithParam<GridSpec> {};

// A 25-plate evaporator: R134a at 2.9 bar entering at 250 kJ/kg, 3 to
// 10 g/s; the secondary fluid at 280 to 295 K and 0.05 to 0.5 kg/s.
TEST_P(EvaporatorGrid, EveryPointBalancesWithSharesInRange)
{
    const Exchanger x(25, GetParam().type);
    // The loops visit 3 x 2 x 3 = 18 points. Paths and zone codes are tallied along the way so
    // that the checks after the loops can tell whether the grid still reaches the code it is meant
    // to reach.
    int by_attempts = 0, by_share = 0;
    std::set<double> zones;
    for (double T_si : {280.0, 287.0, 295.0})
        for (double m_s : {0.05, 0.5})
            for (double m_r : {0.003, 0.006, 0.01}) {
                std::ostringstream where;
                where << GetParam().type << ", " << GetParam().secondary << ": T_si " << T_si << " K, m_s " << m_s
                      << " kg/s, m_r " << m_r << " kg/s";
                const EvaporatorCase c = make_case(x, H_IN, m_r, T_si, m_s, GetParam().secondary);
                EvaporatorReport r;
                const EvaporatorOutputs o = evaporator_outputs(c, 400000, &r);
                // A fallback is ruled out first because its stored outlet need not balance. It
                // also matters for the tally below, which books whatever is not an attempt as a
                // share search.
                EXPECT_NE(r.path, EvaporatorPath::fallback) << where.str();
                expect_sound(c, o, refrigerant_tolerance(c, o, r), where.str());
                zones.insert(o.zone);
                (r.path == EvaporatorPath::attempts ? by_attempts : by_share)++;
            }
    std::cout << GetParam().type << ", " << GetParam().secondary << ": " << by_attempts << " points by the attempts, "
              << by_share << " by the zone-share search\n";
    // If a change to the solver or to the grid sent all points down one path, the balances could
    // still hold while the other path went untested. These counts make that a failure.
    EXPECT_GT(by_attempts, 0);
    EXPECT_GT(by_share, 0);
    EXPECT_EQ(zones.count(ZONE_TWO_PHASE_AND_SUPERHEATED), 1u);
}

INSTANTIATE_TEST_SUITE_P(TypesAndFluids, EvaporatorGrid,
                         ::testing::Values(GridSpec{"PLATE_1_1_CU_1", "Water"}, GridSpec{"CRO_UNMIX_MIX_1", "Water"},
                                           GridSpec{"PLATE_1_1_CU_1", "INCOMP::MEG-30%"},
                                           GridSpec{"CRO_UNMIX_MIX_1", "INCOMP::MEG-30%"}),
                         [](const ::testing::TestParamInfo<GridSpec> &i) {
                             // The generated names must be unique within the suite and made of
                             // letters, digits or underscores, so the fluid string with its colons
                             // and percent sign cannot be used. The first letter decides: P gives
                             // Counterflow, W gives Water, and anything else takes the second
                             // word. A further type or fluid needs its own branch, or two
                             // instances may get the same name.
                             return std::string(i.param.type[0] == 'P' ? "Counterflow" : "CrossFlow") +
                                    (i.param.secondary[0] == 'W' ? "Water" : "Glycol");
                         });

TEST(EvaporatorZones, EachZoneCodeBalances)
{
    const Exchanger x(20, "PLATE_1_1_CU_1");
    // A negative h_in marks the point that enters exactly at saturated vapour. That enthalpy comes
    // from the property library at run time, so the loop puts it in when it builds the case.
    struct Point {
        const char *what;
        double h_in, m_r, T_si, m_s;
        int zone;
    };
    const Point points[] = {
        {"glycol too cold to evaporate it all", H_IN, 0.006, 274.0, 0.1, ZONE_TWO_PHASE},
        {"superheated outlet", H_IN, 0.006, 285.0, 0.1, ZONE_TWO_PHASE_AND_SUPERHEATED},
        {"vapour at the inlet", 400500, 0.006, 290.0, 0.1, ZONE_SUPERHEATED},
        {"saturated vapour at the inlet", -1, 0.006, 290.0, 0.1, ZONE_SUPERHEATED},
    };
    for (const Point &p : points) {
        const double h_v = coolprop()("H", "P", P_EVAP, "Q", 1.0, "R134a");
        const EvaporatorCase c = make_case(x, p.h_in < 0 ? h_v : p.h_in, p.m_r, p.T_si, p.m_s, "INCOMP::MEG-30%");
        EvaporatorReport r;
        const EvaporatorOutputs o = evaporator_outputs(c, 400000, &r);
        EXPECT_EQ(o.zone, p.zone) << p.what;
        expect_sound(c, o, refrigerant_tolerance(c, o, r), p.what);
        // Exact equality is meant: the outputs should hand on the very numbers that the same
        // library call with the same arguments returns, with no arithmetic in between.
        EXPECT_EQ(o.T_dew, coolprop()("T", "P", P_EVAP, "Q", 1.0, "R134a")) << p.what;
        EXPECT_EQ(o.h_l, coolprop()("H", "P", P_EVAP, "Q", 0.0, "R134a")) << p.what;
        EXPECT_EQ(o.h_v, h_v) << p.what;
    }
}

TEST(EvaporatorZones, AnOutletAtSaturatedVapourIsTwoPhase)
{
    const Exchanger x(20, "CRO_UNMIX_MIX_1");
    const EvaporatorCase c = make_case(x, H_IN, 0.006, 285.0, 0.1, "Water");
    // The outlet is imposed here, not solved for, so the heat balance is not checked. What counts
    // is the boundary: h_out equal to h_v still belongs to the two-phase zone, and the superheated
    // zone starts strictly above it. A wrong comparison would hand a zone with no heat to the area
    // search.
    const EvaporatorOutputs o = outputs_at_outlet_enthalpy(c, c.h_v);
    EXPECT_EQ(o.zone, ZONE_TWO_PHASE);
    EXPECT_EQ(o.f_tp, 1.0);
    EXPECT_EQ(o.Q_sh, 0.0);
    EXPECT_EQ(o.dT_sh, 0.0);
    EXPECT_EQ(o.T_mid, o.T_so);
}

TEST(EvaporatorZones, AFailedAreaSearchGivesTheSuperheatedZoneTheWholeArea)
{
    // An outlet 5 kJ/kg above the enthalpy at the secondary inlet temperature
    // needs more superheat than any share of the area can give: the area
    // search fails, and the superheated zone takes all the area, not twice it.
    const Exchanger x(20, "PLATE_1_1_CU_1");
    const EvaporatorCase c = make_case(x, H_IN, 0.006, 285.0, 0.1, "Water");
    const double h_out = outlet_enthalpy_limit(c) + 5000.0;
    // The next three statements rebuild the area search of the superheated zone: cp_v at the mean
    // of h_v and h_out, the target heat m_r (h_out - h_v), the secondary fluid as stream 1 and the
    // vapour as stream 2.
    const double T_v = coolprop()("T", "P", P_EVAP, "Q", 1.0, "R134a");
    const double cp_v = coolprop()("C", "P", P_EVAP, "H", 0.5 * (c.h_v + h_out), "R134a");
    // Asserted before the outputs are looked at, so that the expectations below really concern a
    // failed search. If the relation could reach this heat after all, the test would stop here
    // instead of passing or failing for another reason.
    ASSERT_EQ(zone_area_fraction(0.9, c.m_r * (h_out - c.h_v), x.alfa2, c.m_s, c.cp_s, c.m_r, cp_v, c.T_si, T_v,
                                 x.area, "PLATE_1_1_CU_1"),
              SEARCH_FAILED);
    const EvaporatorOutputs o = outputs_at_outlet_enthalpy(c, h_out);
    EXPECT_EQ(o.zone, ZONE_SUPERHEATED);
    EXPECT_EQ(o.f_tp, 0.0);
    EXPECT_EQ(o.Q_tp, 0.0);
}

// Property calls of one output call, for the cost tests.
long counted_calls = 0;
// Counts a call and forwards it unchanged. The counter is shared by all cases built with this
// function and is never reset here, so a test sets it to zero itself.
double counting_coolprop(const char *o, const char *a, double x, const char *b, double y, const char *f)
{
    ++counted_calls;
    return coolprop()(o, a, x, b, y, f);
}

TEST(EvaporatorZones, ZoneCodeOneIsSolvedWithTheSpecificHeatHeldAndFewPropertyCalls)
{
    // The cycle example's evaporator at valve openings of 0.2 (2.5 g/s at
    // 1.34 bar, 35 K of superheat, the superheated zone on 97 % of the
    // plate, where an outlet-enthalpy search is nearly vertical) and 0.5
    // (its base point): the share search with cp_v held answers, with a
    // dozen property calls, no attempt, and the outlet the share search
    // with cp_v iterated inside finds, within their tolerances.
    const Exchanger x(20, "PLATE_1_1_CU_1");
    struct Point {
        const char *what;
        double h_in, m_r, P;
    };
    const Point points[] = {
        {"opening 0.2", 243648.34939100017, 0.0024935228398923043, 133560.61831063608},
        {"opening 0.5", 250860.73248945858, 0.006397006850173735, 255463.04920470636},
    };
    for (const Point &p : points) {
        // Reset before prepare_evaporator, not after it, so the limit of 16 covers the saturation
        // and specific-heat lookups of the preparation as well as the solution. The count is
        // checked before the second solver runs, since that one uses the same counting function.
        counted_calls = 0;
        const EvaporatorCase c = prepare_evaporator({p.h_in, p.m_r, p.P, 285.15, 0.1, P_SECONDARY}, x.area, "R134a",
                                                    "INCOMP::MEG-30%", x.evap, counting_coolprop);
        EvaporatorReport r;
        const EvaporatorOutputs o = evaporator_outputs(c, 400000.0, &r);
        // The path is checked together with the pass counts: no attempt may have been made first
        // and dropped, and the held cp_v may be renewed in at most four passes. A slower route to
        // the same outlet would satisfy the balances but not these lines.
        EXPECT_EQ(r.path, EvaporatorPath::share_with_held_cp) << p.what;
        EXPECT_EQ(r.attempt_passes, 0) << p.what;
        EXPECT_LE(r.cp_passes, 4) << p.what;
        EXPECT_LE(counted_calls, 16) << p.what;
        EXPECT_EQ(o.zone, ZONE_TWO_PHASE_AND_SUPERHEATED) << p.what;
        expect_sound(c, o, refrigerant_tolerance(c, o, r), p.what);
        EvaporatorOutputs inside;
        ASSERT_TRUE(solve_by_zone_share(c, outlet_enthalpy_limit(c), inside)) << p.what;
        // The tolerance is relative to the enthalpy rise and not to h_out, in line with how the
        // share searches stop. A rise of 150 kJ/kg allows 0.00015 J/kg between the two solutions.
        EXPECT_NEAR(o.h_out, inside.h_out, 1e-9 * (o.h_out - c.h_in)) << p.what;
        EXPECT_NEAR(o.f_tp, inside.f_tp, 1e-8) << p.what;
        EXPECT_NEAR(o.dT_sh, inside.dT_sh, 1e-6) << p.what;
        // The same inputs give the same outputs, whatever the memory.
        const EvaporatorOutputs again = evaporator_outputs(c, 350000.0);
        // The repeated call starts from a stored outlet 50 kJ/kg lower. Equality to the last bit
        // shows that the memory does not serve as a starting guess when a solution is found, so
        // the result cannot depend on the steps before.
        EXPECT_EQ(again.h_out, o.h_out) << p.what;
        EXPECT_EQ(again.f_tp, o.f_tp) << p.what;
    }
}

TEST(EvaporatorZones, VapourThatWouldLeaveWarmerThanTheSecondaryFluidLeavesAtItsTemperature)
{
    // R290 at 0.98 bar (-43 degC), 1.3 g/s, glycol at 12 degC: the plate
    // evaporates it on 2 % of its area and brings the vapour to the
    // glycol's temperature on the rest. With cp_v at the zone's mean
    // enthalpy the zones would let it leave 0.02 K above the glycol
    // (32 J/kg above h(P, T_si)); it leaves at T_si, both balances hold,
    // and no call falls back to the stored outlet (400 kJ/kg, two-phase for
    // R290: 15.6 kW of "capacity" against 190 W of evaporation). The same
    // for vapour entering 2 kJ/kg above saturation (the whole area
    // superheats it).
    const Exchanger x(20, "PLATE_1_1_CU_1");
    const double P = 97728.76961;
    const double h_v = coolprop()("H", "P", P, "Q", 1.0, "R290");
    // The last two members bracket the two-phase share. For the two-phase inlet 0.01 to 0.03
    // surrounds the expected 2 %; for the vapour inlet both ends are zero, which demands a share
    // of exactly zero.
    struct Case {
        const char *what;
        double h_in;
        int zone;
        double f_tp_min, f_tp_max;
    };
    const Case cases[] = {
        {"two-phase inlet", 254043.1966, ZONE_TWO_PHASE_AND_SUPERHEATED, 0.01, 0.03},
        {"vapour inlet", h_v + 2000.0, ZONE_SUPERHEATED, 0.0, 0.0},
    };
    for (const Case &k : cases) {
        const EvaporatorCase c = prepare_evaporator({k.h_in, 0.001301867738, P, 285.15, 0.1, P_SECONDARY}, x.area,
                                                    "R290", "INCOMP::MEG-30%", x.evap, coolprop());
        const double h_limit = outlet_enthalpy_limit(c);
        // Both inlets run twice, once through the full output call and once through the share
        // search on its own. The rule for the outlet temperature must hold inside the search, not
        // just in the caller that wraps it.
        for (const bool alone : {false, true}) {
            const std::string what = std::string(k.what) + (alone ? ", the share search alone" : ", an output call");
            EvaporatorReport r;
            EvaporatorOutputs o;
            if (alone) ASSERT_TRUE(solve_by_zone_share(c, h_limit, o, &r)) << what << ": " << (r.no_solution ? r.no_solution : "");
            else o = evaporator_outputs(c, 400000.0, &r);
            EXPECT_NE(r.path, EvaporatorPath::fallback) << what << ": " << (r.no_solution ? r.no_solution : "");
            EXPECT_TRUE(r.outlet_at_secondary_temperature) << what;
            EXPECT_EQ(o.zone, k.zone) << what;
            // Equality is exact because the outlet is set to the limit and not approached by
            // iteration. The next line turns that enthalpy back into a temperature, so a wrong
            // limit would not pass merely by agreeing with itself.
            EXPECT_EQ(o.h_out, h_limit) << what;
            EXPECT_NEAR(coolprop()("T", "P", c.P, "H", o.h_out, "R290"), 285.15, 1e-6) << what;
            const double Q = o.Q_tp + o.Q_sh;
            EXPECT_NEAR(Q, c.m_r * (o.h_out - c.h_in), 1e-9 * c.m_r * (o.h_out - c.h_in)) << what;
            EXPECT_NEAR(c.m_s * c.cp_s * (c.T_si - o.T_so), Q, 1e-12 * c.m_s * c.cp_s * c.T_si) << what;
            EXPECT_GE(o.f_tp, k.f_tp_min) << what;
            EXPECT_LE(o.f_tp, k.f_tp_max) << what;
            // From about -43 degC to the glycol's 12 degC is some 55 K, so a superheat above 54 K
            // shows that the vapour went all the way. The heat limit of 500 W after it leaves room
            // for the 190 W of evaporation and the superheating, but not for the kilowatts that a
            // stored outlet would give.
            EXPECT_GT(o.dT_sh, 54.0) << what;
            EXPECT_LT(Q, 500.0) << what;
        }
    }
}

TEST(EvaporatorZones, TheSuperheatedShareMeetsItsHeatFlowToRounding)
{
    // Zone code 1 answers: the superheated zone on A (1 - f_tp) passes
    // Q_sh = m_r (h_out - h_v) to a few roundings, whatever its share, with
    // cp_v at its mean enthalpy.
    const Exchanger x(20, "PLATE_1_1_CU_1");
    // Points that end in another zone are skipped below, so the loop could finish without testing
    // anything. Of the six points at least four must reach the comparison, which the last line of
    // the test enforces.
    int checked = 0;
    for (double T_si : {280.0, 285.0, 293.15})
        for (double m_r : {0.003, 0.006}) {
            const EvaporatorCase c = make_case(x, H_IN, m_r, T_si, 0.1, "INCOMP::MEG-30%");
            const EvaporatorOutputs o = evaporator_outputs(c, 400000.0);
            if (o.zone != ZONE_TWO_PHASE_AND_SUPERHEATED) continue;
            const double T_v = coolprop()("T", "P", P_EVAP, "Q", 1.0, "R134a");
            const double cp_v = coolprop()("C", "P", P_EVAP, "H", 0.5 * (c.h_v + o.h_out), "R134a");
            // The heat is computed again from the answer: the area share left by f_tp goes into
            // the relation, and the result must equal the reported Q_sh. This checks the share
            // itself, where the balances check just the heats and temperatures.
            const double Q = entu_heat_flow<EntuVariant::evaporator>(x.area * (1.0 - o.f_tp), x.alfa2, c.m_s, c.cp_s,
                                                                     c.m_r, cp_v, c.T_si, T_v, "PLATE_1_1_CU_1");
            EXPECT_NEAR(Q, o.Q_sh, 1e-9 * o.Q_sh) << T_si << " K, " << m_r << " kg/s";
            ++checked;
        }
    EXPECT_GE(checked, 4);
}

TEST(EvaporatorZones, SecondaryColderThanTheRefrigerantFallsBackToTheStoredOutlet)
{
    const Exchanger x(20, "PLATE_1_1_CU_1");
    const EvaporatorCase c = make_case(x, H_IN, 0.006, 268.0, 0.1, "INCOMP::MEG-30%");
    EvaporatorReport r;
    const EvaporatorOutputs o = evaporator_outputs(c, 404000.0, &r);
    EXPECT_EQ(r.path, EvaporatorPath::fallback);
    EXPECT_EQ(r.attempt, 0);
    // The stored outlet comes back unchanged, and r.attempt stays 0 as no attempt succeeded. The
    // balances are deliberately not checked, because an outlet kept from memory need not satisfy
    // them; f_tp must still be a valid share.
    EXPECT_EQ(o.h_out, 404000.0);
    EXPECT_GE(o.f_tp, 0.0);
    EXPECT_LE(o.f_tp, 1.0);
}

// Both balances and the range between h_in and h(P, T_si), whichever way
// the heat flows.
void expect_balanced(const EvaporatorCase &c, const EvaporatorOutputs &o, const std::string &where)
{
    // Q keeps its sign, negative when the refrigerant gives off heat, so the same two equations
    // serve both directions. The refrigerant tolerance is that of the attempts whatever the path:
    // 0.0015 W at 6 g/s and 250 kJ/kg.
    const double Q = o.Q_tp + o.Q_sh;
    EXPECT_NEAR(Q, c.m_r * (o.h_out - c.h_in), 1e-6 * c.m_r * c.h_in) << where << ": refrigerant balance";
    EXPECT_NEAR(c.m_s * c.cp_s * (c.T_si - o.T_so), Q, 1e-12 * c.m_s * c.cp_s * c.T_si) << where << ": secondary balance";
    const double h_limit = outlet_enthalpy_limit(c);
    // The ends of the range swap with the direction of the heat. When the refrigerant is heated
    // h_in is the lower end and h(P, T_si) the upper; for vapour entering at 425 kJ/kg and cooled
    // by glycol at 277 K it is the other way round. Taking the smaller and the larger of the two
    // covers both.
    EXPECT_GE(o.h_out, std::fmin(c.h_in, h_limit)) << where;
    EXPECT_LE(o.h_out, std::fmax(c.h_in, h_limit)) << where;
    EXPECT_GE(o.f_tp, 0.0) << where;
    EXPECT_LE(o.f_tp, 1.0) << where;
}

TEST(EvaporatorZones, HeatFlowingToAColderSecondaryFluidIsKeptWhereBothBalancesHold)
{
    // Water at 272 K, below the dew point (273.9 K): the refrigerant gives
    // heat to it and partly condenses; vapour entering above a secondary
    // fluid that is colder than itself but warmer than T_dew is cooled.
    struct Case {
        const char *what;
        double plates, h_in, m_r, T_si, m_s;
        const char *secondary;
        int zone;
    };
    const Case cases[] = {
        {"two-phase inlet, water at 272 K", 25, H_IN, 0.01, 272.0, 0.05, "Water", ZONE_TWO_PHASE},
        {"two-phase inlet, glycol at 272 K", 20, H_IN, 0.006, 272.0, 0.02, "INCOMP::MEG-30%", ZONE_TWO_PHASE},
        {"vapour cooled by glycol at 277 K", 20, 425000, 0.006, 277.0, 0.1, "INCOMP::MEG-30%", ZONE_SUPERHEATED},
    };
    for (const Case &k : cases) {
        const Exchanger x(k.plates, "PLATE_1_1_CU_1");
        const EvaporatorCase c = make_case(x, k.h_in, k.m_r, k.T_si, k.m_s, k.secondary);
        EvaporatorReport r;
        const EvaporatorOutputs o = evaporator_outputs(c, 404000.0, &r);
        EXPECT_NE(r.path, EvaporatorPath::fallback) << k.what << ": " << (r.no_solution ? r.no_solution : "");
        EXPECT_EQ(o.zone, k.zone) << k.what;
        EXPECT_LT(o.h_out, c.h_in) << k.what;
        EXPECT_LT(o.Q_tp + o.Q_sh, 0.0) << k.what;
        EXPECT_GT(o.T_so, c.T_si) << k.what << ": the secondary fluid is warmed";
        expect_balanced(c, o, k.what);
        // Cooling must not carry the refrigerant out of the zone it is reported in: the two-phase
        // outlet stays at or above saturated liquid, and the cooled vapour stays above saturated
        // vapour.
        if (k.zone == ZONE_TWO_PHASE) {
            EXPECT_GE(o.h_out, c.h_l) << k.what;
        } else {
            EXPECT_GT(o.h_out, c.h_v) << k.what;
        }
        // The zone searches, where the attempts fail, find the same outlet.
        EvaporatorOutputs z;
        // The share search is called directly because the output call may have been answered by
        // the attempts. The outlets may differ by 2e-6 h_in, which is 0.5 J/kg at 250 kJ/kg, as
        // the attempts stop at a residual relative to h_in.
        ASSERT_TRUE(solve_by_zone_share(c, outlet_enthalpy_limit(c), z)) << k.what;
        EXPECT_EQ(z.zone, k.zone) << k.what;
        EXPECT_NEAR(z.h_out, o.h_out, 2e-6 * c.h_in) << k.what;
        expect_balanced(c, z, std::string(k.what) + ", by the zone searches");
    }
}

TEST(EvaporatorZones, ASubcooledInletEvaporatesFromSaturatedLiquid)
{
    // 10 kJ/kg below saturated liquid: the library gives the quality -1,
    // the zones take the two-phase zone from quality 0.
    const Exchanger x(20, "PLATE_1_1_CU_1");
    const double h_l = coolprop()("H", "P", P_EVAP, "Q", 0.0, "R134a");
    const double h_in = h_l - 10000.0;
    // A check of the ground the test stands on: if the library reported a subcooled state by some
    // other number, the zero expected for x_in below would prove nothing about how that value is
    // replaced.
    ASSERT_EQ(coolprop()("Q", "P", P_EVAP, "H", h_in, "R134a"), -1.0);
    struct Case {
        const char *what;
        double T_si, m_s;
        int zone;
    };
    const Case cases[] = {
        {"warm glycol: superheated outlet", 290.0, 0.1, ZONE_TWO_PHASE_AND_SUPERHEATED},
        {"cool glycol: two-phase outlet", 274.5, 0.1, ZONE_TWO_PHASE},
    };
    for (const Case &k : cases) {
        const EvaporatorCase c = make_case(x, h_in, 0.006, k.T_si, k.m_s, "INCOMP::MEG-30%");
        // With the library's -1 left in place, the two-phase zone would start from a quality that
        // no mixture has. Taking 0 starts it at saturated liquid, while h_in itself keeps the 10
        // kJ/kg of subcooling for the heat balance.
        EXPECT_EQ(c.x_in, 0.0);
        EvaporatorReport r;
        const EvaporatorOutputs o = evaporator_outputs(c, 404000.0, &r);
        EXPECT_NE(r.path, EvaporatorPath::fallback) << k.what << ": " << (r.no_solution ? r.no_solution : "");
        EXPECT_EQ(o.zone, k.zone) << k.what;
        EXPECT_GT(o.h_out, h_l) << k.what;
        expect_balanced(c, o, k.what);
        EvaporatorOutputs z;
        ASSERT_TRUE(solve_by_zone_share(c, outlet_enthalpy_limit(c), z)) << k.what;
        EXPECT_EQ(z.zone, k.zone) << k.what;
        EXPECT_NEAR(z.h_out, o.h_out, 2e-6 * c.h_in) << k.what;
        expect_balanced(c, z, std::string(k.what) + ", by the zone searches");
    }
    // Glycol that cannot even warm the liquid to saturation: no zone of
    // the model holds that outlet, and the stored outlet is kept.
    const EvaporatorCase c = make_case(x, h_in, 0.006, 274.2, 0.002, "INCOMP::MEG-30%");
    // Bringing this liquid to saturation takes 0.006 x 10000 = 60 W, which a glycol stream of 2
    // g/s at 274.2 K does not supply.
    EvaporatorReport r;
    const EvaporatorOutputs o = evaporator_outputs(c, 404000.0, &r);
    EXPECT_EQ(r.path, EvaporatorPath::fallback);
    // Asserted, not expected, because the next line builds a std::string from the pointer, and
    // that is undefined for a null pointer.
    ASSERT_NE(r.no_solution, nullptr);
    EXPECT_NE(std::string(r.no_solution).find("subcooled"), std::string::npos) << r.no_solution;
    EXPECT_EQ(o.h_out, 404000.0);
}

TEST(EvaporatorZones, AnInputThatIsNoNumberGivesNoNumbersAndNoSearch)
{
    const Exchanger x(20, "PLATE_1_1_CU_1");
    const EvaporatorInputs good = {H_IN, 0.006, P_EVAP, 285.0, 0.1, P_SECONDARY};
    // The index k walks through the inputs in the order of the initializer above: inlet enthalpy,
    // refrigerant flow, evaporating pressure, secondary temperature, secondary flow, secondary
    // pressure. With NaN and both infinities that makes 18 cases, one bad value in each.
    for (int k = 0; k < 6; ++k)
        for (double bad : {NAN, INFINITY, -INFINITY}) {
            EvaporatorInputs in = good;
            (&in.h_in)[k] = bad;
            const std::string where = "input " + std::to_string(k) + " = " + std::to_string(bad);
            called_fluids.clear();
            const EvaporatorCase c = prepare_evaporator(in, x.area, "R134a", "Water", x.evap, logging_coolprop);
            EvaporatorReport r;
            const EvaporatorOutputs o = evaporator_outputs(c, 404000.0, &r);
            EXPECT_EQ(r.path, EvaporatorPath::non_finite_input) << where;
            // The log was cleared before the case was prepared, so up to five lookups are allowed
            // for the preparation and the output call together. A search needs properties again
            // and again and would soon pass that number.
            EXPECT_LE(called_fluids.size(), 5u) << where << ": no search";
            for (double v : {o.f_tp, o.Q_tp, o.Q_sh, o.T_mid, o.T_so, o.zone, o.h_out, o.dT_sh})
                EXPECT_TRUE(std::isnan(v)) << where;
            // Index 2 is the evaporating pressure itself, and without it there are no saturation
            // values to report. For the other inputs they are still expected, so a consumer sees a
            // partly filled output and must test the values it uses.
            if (k != 2) { // the saturation values follow from P alone
                EXPECT_EQ(o.h_v, c.h_v) << where;
                EXPECT_TRUE(std::isfinite(o.T_dew)) << where;
            }
        }
    // The reserved secondary fluid does not use its pressure.
    EvaporatorInputs in = good;
    // The same NaN that stops the calculation for Water in the loop above must have no effect
    // here, as the fixed specific heat is taken without looking at the pressure. The case
    // therefore ends in an ordinary solution.
    in.P_s = NAN;
    const EvaporatorCase c = prepare_evaporator(in, x.area, "R134a", "Glicol_propio", x.evap, coolprop());
    EvaporatorReport r;
    const EvaporatorOutputs o = evaporator_outputs(c, 404000.0, &r);
    EXPECT_EQ(r.path, EvaporatorPath::share_with_held_cp);
    EXPECT_EQ(o.zone, ZONE_TWO_PHASE_AND_SUPERHEATED);
    EXPECT_TRUE(std::isfinite(o.h_out));
}

// A property library that fails on every call. It lets a test feed NaN into the middle of the
// calculation while the inputs themselves are finite, so that the check on the inputs does not
// catch it first.
double nan_properties(const char *, const char *, double, const char *, double, const char *) { return NAN; }

TEST(EvaporatorZones, AResidualThatIsNoNumberFailsTheAttempt)
{
    const Exchanger x(20, "PLATE_1_1_CU_1");
    const EvaporatorCase c = make_case(x, H_IN, 0.006, 285.0, 0.1, "Water", nan_properties);
    EvaporatorReport r;
    EXPECT_EQ(outlet_enthalpy_attempts(c, &r), SEARCH_FAILED);
    // A comparison with NaN is false, so a loop that waits for the residual to fall below a limit
    // would run on to its last pass. Ten passes in all, one for each attempt, show that the NaN is
    // noticed at once.
    EXPECT_EQ(r.attempt_passes, 10) << "each attempt ends at its first pass";
    const EvaporatorOutputs o = evaporator_outputs(c, 404000.0, &r);
    // The path is the fallback and not non_finite_input, because the six inputs are good numbers
    // and it is the properties that are not. The stored outlet is finite and is returned as it is.
    EXPECT_EQ(r.path, EvaporatorPath::fallback);
    EXPECT_EQ(o.h_out, 404000.0);
}

TEST(EvaporatorZones, TheReservedSecondaryNameHasAFixedSpecificHeat)
{
    const Exchanger x(20, "PLATE_1_1_CU_1");
    called_fluids.clear();
    const EvaporatorCase c = make_case(x, H_IN, 0.006, 285.0, 0.1, "Glicol_propio", logging_coolprop);
    EXPECT_EQ(c.cp_s, 3370.374);
    evaporator_outputs(c, 400000);
    // Without this the loop below would also pass on an empty log, for instance if the case no
    // longer used the function it was given.
    ASSERT_FALSE(called_fluids.empty());
    for (const std::string &f : called_fluids) EXPECT_EQ(f, "R134a");

    // The property function given here returns NaN, so getting the fixed number back shows that
    // the library was not asked. For Water the value must equal the library's own answer at the
    // same pressure and temperature.
    EXPECT_EQ(secondary_specific_heat("Glicol_propio", 1e5, 250.0, nan_properties), 3370.374);
    EXPECT_EQ(secondary_specific_heat("Water", P_SECONDARY, 285.0, coolprop()),
              coolprop()("C", "P", P_SECONDARY, "T", 285.0, "Water"));
}

// --- The plug-in in the host ----------------------------------------------

std::string exchanger_json(double plates, const char *type, const std::string &leave_out = "")
{
    // The values are JSON text already, which is why the type carries its own quotation marks and
    // the numbers do not. They repeat the dimensions and coefficients of Exchanger, so a block in
    // the host and a case built in a test describe the same exchanger.
    const std::pair<const char *, std::string> fields[] = {
        {"N_placas", std::to_string(plates)},
        {"medidaF1", "0.01"},
        {"medidaC", "0.072"},
        {"medidaD", "0.26"},
        {"medidaF", "0.004"},
        {"medidaG", "0.046"},
        {"peso_intercambiador", "1.2"},
        {"peso_placa", "0.05"},
        {"densidad_material", "8000"},
        {"alfa1", "1500"},
        {"alfa2", "300"},
        {"tipo_intercambiador", std::string("\"") + type + "\""},
    };
    std::string s = "{";
    // The comma is decided by what has been written so far and not by the position in the list:
    // the string holds just the opening brace until a first field is added. The JSON therefore
    // stays valid when leave_out names the first field.
    for (const auto &[name, value] : fields)
        if (leave_out != name) s += std::string(s.size() > 1 ? ", " : "") + "\"" + name + "\": " + value;
    return s + "}";
}

// The exchanger and h_memory go in as raw JSON, so a test can pass a number for the structure or a
// quoted word for the memory; the secondary name is put in quotes here. The parameters are counted
// from 0 as in the host's messages: structure, refrigerant, secondary fluid, memory.
std::string evaporator_block(const std::string &name, const std::string &exchanger, const std::string &secondary,
                             const std::string &inputs, const std::string &h_memory = "400000")
{
    return "\"" + name + R"(": {"sfunction": "Evaporator", "parameters": [)" + exchanger + R"(, "R134a", ")" +
           secondary + "\", " + h_memory + R"(], "inputs": [[)" + inputs + "]]}";
}

// Writes the blocks into a model with a step of 1 s and runs the host on it. Output starts at t =
// 0, so a stop time of 1 gives two rows and 4 gives five. The path is in quotes for the shell, and
// the caller checks the exit code before it reads the CSV.
kvtest::Result run_model(const std::string &name, const std::string &blocks, double stop_time = 1)
{
    const auto dir = kvtest::scratch_dir(name);
    std::ostringstream m;
    m << R"({"solver": {"stop_time": )" << stop_time << R"(, "step": 1}, "blocks": {)" << blocks << "}}";
    kvtest::write_file(dir / "model.json", m.str());
    return kvtest::run_kelvarn("run '" + (dir / "model.json").string() + "' --quiet");
}

TEST(EvaporatorBlock, TwoEvaporatorsKeepTheirOwnGeometry)
{
    const std::string inputs = "250000, 0.006, 290000, 285, 0.1, 200000";
    const auto r = run_model("evaporator_two", evaporator_block("small", exchanger_json(12, "CRO_UNMIX_MIX_1"), "Water", inputs) +
                                                   "," +
                                                   evaporator_block("large", exchanger_json(30, "PLATE_1_1_CU_1"), "Water", inputs));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 2u);
    // Each block keeps its own parameter record: the small one is cross-flow,
    // the large one counterflow, stepped one after the other at every call.
    struct Case {
        const char *name;
        double plates;
        const char *type;
    };
    for (const Case &b : {Case{"small", 12, "CRO_UNMIX_MIX_1"}, Case{"large", 30, "PLATE_1_1_CU_1"}}) {
        const std::string name = b.name;
        const Exchanger x(b.plates, b.type);
        const EvaporatorOutputs o = evaporator_outputs(make_case(x, H_IN, 0.006, 285, 0.1, "Water"), 400000);
        // The order is that of the block's output vector, since the loop compares entry k with
        // column k. Other tests rely on the same positions: 3 is f_tp, 4 and 5 the two heats, 7
        // T_so, 8 the zone code and 9 h_out.
        const double expected[] = {o.h_l, o.h_v, o.T_dew, o.f_tp, o.Q_tp, o.Q_sh, o.T_mid, o.T_so, o.zone, o.h_out, o.dT_sh};
        for (int k = 0; k < 11; ++k) {
            const std::string col = name + ".0[" + std::to_string(k) + "]";
            EXPECT_NEAR(csv.at(0, col), expected[k], 1e-9 * std::fabs(expected[k])) << col;
        }
    }
    // The larger exchanger superheats more, on a smaller share of its area.
    EXPECT_GT(csv.at(0, "large.0[9]"), csv.at(0, "small.0[9]"));
    EXPECT_GT(csv.at(0, "small.0[3]"), csv.at(0, "large.0[3]"));
}

TEST(EvaporatorBlock, TheOutletMemoryStartsFromParameterThreeAndHoldsTheLastGoodOutlet)
{
    // The glycol is colder than the refrigerant first (no solution: the
    // initial memory is shown and kept), then warm (solved), then cold again
    // (the last solution is kept).
    const std::string glycol = R"("glycol": {"type": "timeseries", "points": [[0, 268], [1, 268], [2, 285], [3, 268]]})";
    // The stop time of 4 s runs one step past the last point of the series, where the glycol stays
    // cold. Rows 3 and 4 thus show that the memory is kept over more than one failed step.
    const auto r = run_model("evaporator_memory",
                             glycol + "," +
                                 evaporator_block("evap", exchanger_json(20, "PLATE_1_1_CU_1"), "INCOMP::MEG-30%",
                                                  "250000, 0.006, 290000, \"glycol.0[0]\", 0.1, 200000", "401234.5"),
                             4);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 5u);
    // The start value is an odd one on purpose: it differs from the default 400000 of
    // evaporator_block, so seeing it in the output proves that it was read from the parameter.
    EXPECT_EQ(csv.at(0, "evap.0[9]"), 401234.5);
    EXPECT_EQ(csv.at(1, "evap.0[9]"), 401234.5);
    const double solved = csv.at(2, "evap.0[9]");
    EXPECT_GT(solved, 400000.0);
    EXPECT_NE(solved, 401234.5);
    // Exact equality, since a kept outlet is copied and not solved again. An outlet recomputed at
    // 268 K, or a return to the initial 401234.5, would both show up here.
    EXPECT_EQ(csv.at(3, "evap.0[9]"), solved);
    EXPECT_EQ(csv.at(4, "evap.0[9]"), solved);
}

TEST(EvaporatorBlock, TheExampleShowsEveryZoneCode)
{
    // KELVARN_SOURCE_DIR is a string literal from the build, joined to its neighbours by the
    // preprocessor's rules, so the test finds the example whatever the working directory is.
    auto r = kvtest::run_kelvarn("run '" KELVARN_SOURCE_DIR "/examples/evaporator.json' --quiet");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 21u);
    std::set<double> zones;
    for (std::size_t row = 0; row < csv.rows.size(); ++row) {
        zones.insert(csv.at(row, "evaporator.0[8]"));
        const double Q = csv.at(row, "evaporator.0[4]") + csv.at(row, "evaporator.0[5]");
        const double h_in = csv.at(row, "refrigerant_inlet.0[0]");
        // The flow of 0.006 kg/s is written out here and must agree with the one in the example
        // model. A changed flow there would look like a broken balance in all rows that carry
        // heat.
        EXPECT_NEAR(Q, 0.006 * (csv.at(row, "evaporator.0[9]") - h_in), 1e-6 * 0.006 * h_in) << "row " << row;
    }
    EXPECT_EQ(zones, (std::set<double>{1, 2, 3}));
}

TEST(EvaporatorBlock, BadParametersStopTheRunWithAMessage)
{
    const std::string inputs = "250000, 0.006, 290000, 285, 0.1, 200000";
    // A case holds the block to run, the text that its error message must contain and the exit
    // code expected. The message is matched as a part of the error output, so the wording around
    // it may change freely.
    struct Bad {
        std::string what, block, message;
        int exit_code;
    };
    std::vector<Bad> cases = {
        {"unknown exchanger type", evaporator_block("evap", exchanger_json(20, "PLATE_2_2"), "Water", inputs),
         "unknown exchanger type \"PLATE_2_2\"", 2},
        {"empty exchanger type", evaporator_block("evap", exchanger_json(20, ""), "Water", inputs),
         "unknown exchanger type \"\"", 2},
        {"memory that is no number", evaporator_block("evap", exchanger_json(20, "PLATE_1_1_CU_1"), "Water", inputs, "\"high\""),
         "dialog parameter 3 must be a number", 2},
        {"unknown refrigerant", evaporator_block("evap", exchanger_json(20, "PLATE_1_1_CU_1"), "Water", inputs).replace(
                                    evaporator_block("evap", exchanger_json(20, "PLATE_1_1_CU_1"), "Water", inputs).find("R134a"), 5, "R134q"),
         "does not know the fluid \"R134q\"", 2},
        {"unknown secondary fluid", evaporator_block("evap", exchanger_json(20, "PLATE_1_1_CU_1"), "Brine", inputs),
         "dialog parameter 2: the property library does not know the fluid \"Brine\"", 2},
        {"structure that is a number", evaporator_block("evap", "20", "Water", inputs),
         "dialog parameter 0 must be a structure", 2},
        {"two plates, no heat-transfer area", evaporator_block("evap", exchanger_json(2, "PLATE_1_1_CU_1"), "Water", inputs),
         "the plate geometry gives a heat-transfer area of 0 m2 (N_placas = 2", 2},
        {"one plate, a negative area", evaporator_block("evap", exchanger_json(1, "PLATE_1_1_CU_1"), "Water", inputs),
         "needs at least 3 plates", 2},
    };
    // One case per field of the structure, made by leaving that field out of an otherwise good
    // exchanger. A field added to exchanger_json has to be added to this list too, or its absence
    // goes untested.
    for (const char *field : {"N_placas", "medidaF1", "medidaC", "medidaD", "medidaF", "medidaG", "peso_intercambiador",
                              "peso_placa", "densidad_material", "alfa1", "alfa2", "tipo_intercambiador"}) {
        cases.push_back({std::string("no field ") + field,
                         evaporator_block("evap", exchanger_json(20, "PLATE_1_1_CU_1", field), "Water", inputs),
                         std::string("dialog parameter 0 has no field \"") + field + "\"", 2});
    }
    // The structure has this one field and lacks the other eleven. The message must nevertheless
    // be about the kind of N_placas, so that field has to be checked before the missing ones are
    // reported.
    cases.push_back({"field of the wrong kind",
                     evaporator_block("evap", R"({"N_placas": "twenty"})", "Water", inputs),
                     "dialog parameter 0, field \"N_placas\", must be a number", 2});
    for (const Bad &b : cases) {
        const auto r = run_model("evaporator_bad", b.block);
        EXPECT_EQ(r.exit_code, b.exit_code) << b.what << "\n" << r.err;
        // The reason alone is not enough in a model with several blocks, so the message must also
        // name the block and its function.
        EXPECT_NE(r.err.find("block 'evap' (Evaporator)"), std::string::npos) << b.what << "\n" << r.err;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << b.what << "\n" << r.err;
    }
}

TEST(EvaporatorBlock, ANaNFlowKeepsTheMemoryAndTheFallbackWarnsOncePerBlock)
{
    // The valve's outlet pressure rises above its inlet at t = 1 (a reverse
    // pressure difference: no flow that is a number); from t = 2 the glycol
    // is colder than the refrigerant and nothing balances.
    const std::string inlet = R"("inlet": {"type": "timeseries", "points": [[0, 292800, 285], [0.999, 292800, 285],
        [1, 2000000, 285], [1.999, 2000000, 285], [2, 292800, 268]]},
      "valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
                "inputs": [[0.5, 1016600, "inlet.0[0]", 249700]]})";
    // The evaporator gets a constant pressure here and not the series that drives the valve. The
    // pressure jump at t = 1 s therefore reaches it just as a NaN flow, and the cold glycol at t =
    // 2 s through the second column of the series.
    const std::string inputs = "249700, \"valve.0[0]\", 292800, \"inlet.0[1]\", 0.1, 200000";
    const auto r = run_model("evaporator_nan_flow",
                             inlet + "," + evaporator_block("first", exchanger_json(20, "PLATE_1_1_CU_1"), "INCOMP::MEG-30%", inputs) +
                                 "," + evaporator_block("second", exchanger_json(20, "PLATE_1_1_CU_1"), "INCOMP::MEG-30%", inputs),
                             4);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    ASSERT_EQ(csv.rows.size(), 5u);
    EXPECT_TRUE(std::isnan(csv.at(1, "valve.0[0]")));
    for (const char *block : {"first", "second"}) {
        const std::string b = block;
        const double h_0 = csv.at(0, b + ".0[9]");
        EXPECT_TRUE(std::isfinite(h_0)) << b;
        // Outputs 0 to 2 are left out of the list: they are h_l, h_v and T_dew, which follow from
        // the pressure alone and need no flow.
        for (int k : {3, 4, 5, 6, 7, 8, 9, 10}) EXPECT_TRUE(std::isnan(csv.at(1, b + ".0[" + std::to_string(k) + "]"))) << b << " " << k;
        // The NaN step in between must not overwrite the memory. If the NaN outlet were stored,
        // the fallback at t = 2 s would return it, and the block could not give a number again
        // until a later step was solved.
        EXPECT_EQ(csv.at(2, b + ".0[9]"), h_0) << b << ": the fallback uses the outlet stored before the NaN flow";
        EXPECT_EQ(csv.at(4, b + ".0[9]"), h_0) << b;
        const std::string warning = "block '" + b + "' (Evaporator): at t = 2 s: no physical outlet state";
        const auto first = r.err.find(warning);
        EXPECT_NE(first, std::string::npos) << r.err;
        // The search starts one character after the first match, so it finds a second copy of the
        // same text if there is one. As the text holds the block's name, each of the two blocks is
        // required to warn for itself.
        EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << "warned once:\n" << r.err;
    }
    EXPECT_NE(r.err.find("colder than the refrigerant"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("W: outputs that do not balance, to be taken as no result"), std::string::npos) << r.err;
    // Nothing balances at t = 3 s either, but the blocks have already warned. This catches a
    // repeat with a later time, which the search for the t = 2 s text would miss.
    EXPECT_EQ(r.err.find("at t = 3 s"), std::string::npos) << r.err;
}

TEST(EvaporatorBlock, TheReservedSecondaryNameNeedsNoPropertyLibraryFluid)
{
    const auto r = run_model("evaporator_reserved", evaporator_block("evap", exchanger_json(20, "PLATE_1_1_CU_1"), "Glicol_propio",
                                                                     "250000, 0.006, 290000, 285, 0.1, 200000"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const kvtest::Csv csv = kvtest::parse_csv(r.out);
    const double Q = csv.at(0, "evap.0[4]") + csv.at(0, "evap.0[5]");
    // The fixed specific heat is confirmed from outside: 0.1 kg/s times 3370.374 J/(kg K) times
    // the drop from 285 K to T_so must give the sum of the two zone heats. Any other value inside
    // the block would break this balance.
    EXPECT_NEAR(0.1 * 3370.374 * (285 - csv.at(0, "evap.0[7]")), Q, 1e-9 * Q);
}

} // namespace
