// Why the three-zone layout fails at a given state and inlet: the words and
// numbers the Condenser adds to its warning when the vapour-zone length
// solver gives up or finds a fraction outside [0, 1 - L3]; why the two-zone
// layout's void fraction leaves (0, 1); and the sentence on a condensing
// pressure near the critical point.
//
// A plain function of the states, the inlets, the block's record and the
// property function, like the zone model (condenser_model.h): no host.
#pragma once

#include <string>

#include "condenser_model.h"

// Lower end of the vapour-zone length solver's interval
// (solve_vapour_zone_length): a start at or below it leaves no interval.
constexpr double VAPOUR_ZONE_SEARCH_LOWER_END = 0.01;

// What makes the vapour-zone length L1 (as the solver returned it, -1 when
// it gave up) leave no layout of the zones at the states x and the inlets
// r, s, as one or more sentences with the numbers and what would remove
// the cause; empty when none of the causes below is found. Checked in this
// order, the first that holds is said:
//   1. the condensing temperature T_sat(P) at the mean pressure is not above
//      the secondary inlet temperature: no heat can leave the refrigerant;
//      with the pressure that would condense against it (T_sat = T_si);
//   2. the refrigerant enters at or below the saturated vapour at p_in:
//      nothing to desuperheat;
//   3. desuperheating needs more heat than a vapour zone over the whole
//      length 1 - L3 passes to the secondary fluid (the solver's own
//      balance at that length);
//   4. the solver's start, the state L1, is at or below its lower end.
// `at_start` (the block's start time) names the initial-condition fields
// to change; later the sentences speak of the present states.
std::string vapour_zone_diagnosis(double L1, const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                                  const SecondaryInlet &s, const CondenserParameters &p, PropertyFunction props,
                                  bool at_start);

// The sentence on a condensing pressure near the critical point: empty
// unless the highest pressure in the tube (P, p_in and P_out = 2 P - p_in)
// is at least 95 % of the refrigerant's critical pressure.
std::string near_critical_diagnosis(const double x[N_CONDENSER_STATES], const RefrigerantInlet &r,
                                    const CondenserParameters &p, PropertyFunction props);

// Why the two zones' mean void fraction gamma (state 4) is not within
// (0, 1), as sentences with the numbers and what would remove the cause;
// y is the main output at the states x. Checked in this order:
//   1. a pressure near the critical point (near_critical_diagnosis);
//   2. gamma at or above 1: the two-phase zone condenses (almost) nothing,
//      with the condensing temperature's lead over the secondary inlet and
//      the heat it passes against what condensing the flow takes;
//   3. gamma at or below 0: the two-phase zone holds no vapour.
std::string void_fraction_diagnosis(const double x[N_CONDENSER_STATES], const double y[N_CONDENSER_OUTPUTS],
                                    const RefrigerantInlet &r, const SecondaryInlet &s, const CondenserParameters &p,
                                    PropertyFunction props);
