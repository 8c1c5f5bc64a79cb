// Heat flow of one exchanger zone by the effectiveness-NTU relations, in
// the evaporator and the condenser builds, and the evaporator's area search.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effectiveness.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct Case {
    const char *type, *what;
    double area, alpha, m_1, cp_1, m_2, cp_2, T_1, T_2;
    double Q_evaporator, Q_condenser; // W
};

// Expected heat flows evaluated in double precision with Python's math
// module from the closed forms, E = 2.71828182845905 for the evaporator
// build and exp(1) for the condenser build (UA = alpha area, C = m cp).
const Case cases[] = {
    {"PLATE_1_1_CU_1", "NTU 1, Cr 0.5", 2, 500, 1, 1000, 0.5, 4000, 300, 290, 5647.334016064167, 5647.334016064161},
    {"PLATE_1_1_CU_1", "NTU 2, Cr 0.25, stream 2 the smaller, T1 < T2", 4, 500, 2, 2000, 0.25, 4000, 280, 300,
     -16455.316127750943, -16455.316127750928},
    {"PLATE_1_1_CU_1", "Cr 0: stream 2 of infinite capacity", 1, 1000, 1, 1000, 1, INF, 300, 290, 6321.205588285584,
     6321.205588285577},
    {"PLATE_1_1_CU_1", "capacity 1e10 W/K", 1, 1000, 1, 1000, 1, 1e10, 300, 290, 6321.205452950299, 6321.205588285577},
    {"PLATE_1_1_CU_1", "capacity 0.5e10 W/K", 1, 1000, 1, 1000, 1, 0.5e10, 300, 290, 6321.205317615017,
     6321.205317615009},
    {"PLATE_1_1_CU_1", "balanced streams, Cr 1", 3, 1000, 1, 1500, 0.5, 3000, 300, 290, 10000.0, 10000.0},
    {"PLATE_1_1_CU_1", "no temperature difference", 2, 500, 1, 1000, 0.5, 4000, 290, 290, 0.0, 0.0},
    {"CRO_UNMIX_MIX_1", "NTU 1, Cr 0.5", 2, 500, 1, 1000, 0.5, 4000, 300, 290, 5631.264840146431, 5631.264840146418},
    {"CRO_UNMIX_MIX_1", "NTU 2, Cr 0.25, stream 2 the smaller, T1 < T2", 4, 500, 2, 2000, 0.25, 4000, 280, 300,
     -16398.56717547453, -16398.56717547451},
    {"CRO_UNMIX_MIX_1", "Cr 0: stream 2 of infinite capacity", 1, 1000, 1, 1000, 1, INF, 300, 290, 6321.205588285584,
     6321.205588285577},
    {"CRO_UNMIX_MIX_1", "capacity 1e10 W/K", 1, 1000, 1, 1000, 1, 1e10, 300, 290, 6321.205456444077,
     6321.205588285577},
    {"CRO_UNMIX_MIX_1", "capacity 0.5e10 W/K", 1, 1000, 1, 1000, 1, 0.5e10, 300, 290, 6321.205306117514,
     6321.2053061175075},
    {"CRO_UNMIX_MIX_1", "balanced streams, Cr 1", 3, 1000, 1, 1500, 0.5, 3000, 300, 290, 9866.521573729975,
     9866.521573729955},
    {"CRO_UNMIX_MIX_1", "no temperature difference", 2, 500, 1, 1000, 0.5, 4000, 290, 290, 0.0, 0.0},
};

template <EntuVariant V> double heat(const Case &c)
{
    return entu_heat_flow<V>(c.area, c.alpha, c.m_1, c.cp_1, c.m_2, c.cp_2, c.T_1, c.T_2, c.type);
}

TEST(Effectiveness, BothTypesInBothBuildsAgainstIndependentValues)
{
    for (const Case &c : cases) {
        const double tolerance = 1e-12 * std::fabs(c.Q_evaporator);
        EXPECT_NEAR(heat<EntuVariant::evaporator>(c), c.Q_evaporator, tolerance) << c.type << ", " << c.what;
        EXPECT_NEAR(heat<EntuVariant::condenser>(c), c.Q_condenser, tolerance) << c.type << ", " << c.what;
    }
}

TEST(Effectiveness, CondenserBuildCutsTheCapacityRatioAtTenToTheTen)
{
    // A phase-changing stream of 1e10 W/K: the condenser build takes Cr = 0,
    // the evaporator build the small ratio 1e-7, which it feels.
    for (const char *type : {"PLATE_1_1_CU_1", "CRO_UNMIX_MIX_1"}) {
        const double cut_c = entu_heat_flow<EntuVariant::condenser>(1, 1000, 1, 1000, 1, 1e10, 300, 290, type);
        const double none_c = entu_heat_flow<EntuVariant::condenser>(1, 1000, 1, 1000, 1, INF, 300, 290, type);
        const double cut_e = entu_heat_flow<EntuVariant::evaporator>(1, 1000, 1, 1000, 1, 1e10, 300, 290, type);
        EXPECT_EQ(cut_c, none_c) << type;
        EXPECT_NEAR(cut_c, 10000.0 * (1.0 - std::exp(-1.0)), 1e-11) << type;
        EXPECT_LT(cut_e, cut_c - 1e-5) << type;
    }
    // A refrigerant flow of grams per second with cp = 1e10 stays far below
    // the cut: both builds then use the general relation and agree.
    const double cp = phase_change_cp();
    EXPECT_EQ(cp, 1e10);
    const double Q_c = entu_heat_flow<EntuVariant::condenser>(0.1, 1000, 0.1, 4000, 0.005, cp, 300, 290, "PLATE_1_1_CU_1");
    const double Q_e = entu_heat_flow<EntuVariant::evaporator>(0.1, 1000, 0.1, 4000, 0.005, cp, 300, 290, "PLATE_1_1_CU_1");
    EXPECT_NEAR(Q_c, Q_e, 1e-12 * Q_e);
    EXPECT_LT(Q_c, 4000.0 * (1.0 - std::exp(-0.25)));
}

TEST(Effectiveness, AnUnknownTypeNameGivesNoNumber)
{
    for (const char *type : {"PLATE_1_1_CU_2", "", "plate_1_1_cu_1"}) {
        EXPECT_TRUE(std::isnan(entu_heat_flow<EntuVariant::evaporator>(2, 500, 1, 1000, 0.5, 4000, 300, 290, type)))
            << "'" << type << "'";
        EXPECT_TRUE(std::isnan(entu_heat_flow<EntuVariant::condenser>(2, 500, 1, 1000, 0.5, 4000, 300, 290, type)))
            << "'" << type << "'";
        EXPECT_FALSE(is_known_exchanger_type(type));
        // The area search cannot converge on it.
        EXPECT_EQ(zone_area_fraction(0.9, 1000, 500, 1, 1000, 0.5, 4000, 300, 290, 2, type), SEARCH_FAILED);
    }
    EXPECT_TRUE(is_known_exchanger_type("PLATE_1_1_CU_1"));
    EXPECT_TRUE(is_known_exchanger_type("CRO_UNMIX_MIX_1"));
}

// Water (0.1 kg/s, 4000 J/(kg K), 283 K) evaporating refrigerant (0.005 kg/s,
// 273 K) on 1 m2 at 5000 W/(m2 K): the heat curve is nearly flat towards
// its 4000 W limit, where the false position creeps.
double share_for(double Q_target, AreaSearchTrace *trace)
{
    return zone_area_fraction(0.9, Q_target, 5000, 0.1, 4000, 0.005, phase_change_cp(), 283, 273, 1.0,
                              "PLATE_1_1_CU_1", trace);
}

TEST(ZoneAreaFraction, FindsTheShareThatPassesTheTargetHeat)
{
    for (const char *type : {"PLATE_1_1_CU_1", "CRO_UNMIX_MIX_1"}) {
        for (double Q_target : {500.0, 2000.0, 3500.0}) {
            const double x = zone_area_fraction(0.9, Q_target, 5000, 0.1, 4000, 0.005, phase_change_cp(), 283, 273,
                                                1.0, type);
            ASSERT_GT(x, 0.0) << type << " " << Q_target;
            const double Q =
                entu_heat_flow<EntuVariant::evaporator>(x, 5000, 0.1, 4000, 0.005, phase_change_cp(), 283, 273, type);
            EXPECT_LT(std::fabs(Q - Q_target) / Q_target, 1e-6) << type << " " << Q_target;
            // Independently: Cr is about 8e-6, so Q = 4000 (1 - exp(-12.5 x)).
            EXPECT_NEAR(x, -std::log(1.0 - Q_target / 4000.0) / 12.5, 1e-4) << type << " " << Q_target;
        }
    }
}

TEST(ZoneAreaFraction, TheThousandthPassFailsEvenWithinTheTolerance)
{
    AreaSearchTrace trace;
    const double x995 = share_for(3994.15, &trace);
    EXPECT_EQ(trace.passes, 995);
    EXPECT_EQ(x995, trace.x);
    EXPECT_LT(trace.residual, 1e-6);

    const double x1000 = share_for(3994.18979, &trace);
    EXPECT_EQ(x1000, SEARCH_FAILED);
    EXPECT_EQ(trace.passes, 1000);
    EXPECT_EQ(trace.evaluations, 1002) << "one heat flow per pass, and the two ends at the start";
    EXPECT_LT(trace.residual, 1e-6) << "the 1000th pass met the tolerance";
    EXPECT_GT(trace.x, 0.5);
}

TEST(ZoneAreaFraction, AResidualThatIsNoNumberIsAFailure)
{
    // NaN inputs make the first residual NaN: the search ends there as a
    // failure, not with its estimate.
    AreaSearchTrace trace;
    EXPECT_EQ(zone_area_fraction(0.9, NAN, 5000, 0.1, 4000, 0.005, 1e10, 283, 273, 1.0, "PLATE_1_1_CU_1", &trace),
              SEARCH_FAILED);
    EXPECT_EQ(trace.passes, 1);
    EXPECT_EQ(zone_area_fraction(0.9, 1000, 5000, 0.1, 4000, 0.005, 1e10, NAN, 273, 1.0, "PLATE_1_1_CU_1", &trace),
              SEARCH_FAILED);
    EXPECT_EQ(trace.passes, 1);
}

} // namespace
