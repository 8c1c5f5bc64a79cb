// Heat flow of one heat-exchanger zone by the effectiveness-NTU method, and
// the area share a zone needs for a given heat flow.
//
//   UA  = alpha * area                      (W/K)
//   C_1 = m_1 * cp_1,  C_2 = m_2 * cp_2     (W/K)
//   Cmin, Cmax the smaller and larger of C_1, C_2;  Cr = Cmin / Cmax
//   NTU = UA / Cmin
//   Q   = eps(NTU, Cr) * Cmin * (T_1 - T_2) (W, positive when T_1 > T_2)
//
// A stream that changes phase at constant temperature enters with a very
// large specific heat (PHASE_CHANGE_CP), so that its capacity rate is the
// larger one and Cr is nearly or exactly zero.
//
// Exchanger types, by exact name:
//   "PLATE_1_1_CU_1"   counterflow
//       Cr = 0:  eps = 1 - E^-NTU
//       else:    t = NTU (1 - Cr),  eps = (E^t - 1) / (E^t - Cr)
//                (Cr = 1 exactly, where this is 0/0: its limit NTU / (1 + NTU))
//   "CRO_UNMIX_MIX_1"  cross-flow
//       Cr = 0:  as counterflow
//       else:    K = 1 - E^(-NTU Cr / 4),  a = 2K / Cr,  b = 1 - K/2
//                eps = 1 - 1 / [ (K/2)(1 - K/2 + K^2/4) + K b (1 - a b) E^a + b^3 E^(2a) ]
// Any other name has no relation: the heat flow is NaN (the blocks check
// the name where they read it and stop the run with a message).
//
// Two builds of the same relation, chosen at the call site:
//   evaporator  E = 2.71828182845905; Cr = Cmin / Cmax always;
//               eps(Cr = 0) = 1 - E^-NTU
//   condenser   E = exp(1); Cr = 0 once Cmax >= 1e10 W/K;
//               eps(Cr = 0) = 1 - 1 / E^NTU
#pragma once

#include "search.h"

enum class EntuVariant { evaporator, condenser };

// Specific heat, J/(kg K), given to a stream that evaporates or condenses.
double phase_change_cp();

// True for the two exchanger type names that entu_heat_flow knows.
bool is_known_exchanger_type(const char *type);
// The known names, quoted and comma-separated, for messages.
const char *known_exchanger_types();

// Heat flow (W) from stream 1 at T_1 to stream 2 at T_2 through a zone of
// `area` (m2) with heat-transfer coefficient alpha (W/(m2 K)); m in kg/s, cp
// in J/(kg K), T in K.
template <EntuVariant V>
double entu_heat_flow(double area, double alpha, double m_1, double cp_1, double m_2, double cp_2, double T_1,
                      double T_2, const char *type);

// Share x of `area` for which entu_heat_flow<evaporator> at area * x gives
// Q_target (W): false position (search.h) from [0.01, fraction_max] until
// |(Q_target - Q_x) / Q_target| < 1e-6. Returns -1 when the search fails:
// the residual is not a number, the 1000th pass is reached (even if it
// meets the tolerance), or the bracket stops moving. The result is not
// confined to [0, 1]: a zone that needs more than the whole area gives a
// share above 1. `trace`, when given, receives the passes made and the
// last share tried (trace->x) with its relative residual.
using AreaSearchTrace = SearchTrace;
double zone_area_fraction(double fraction_max, double Q_target, double alpha, double m_1, double cp_1, double m_2,
                          double cp_2, double T_1, double T_2, double area, const char *type,
                          AreaSearchTrace *trace = nullptr);
