// The refrigerant held by a condenser, from a run's recorded rows, and its
// balance against what flowed in and out:
//
//   M = V (L1 rho1 + L2 rho2 + L3 rho3),  L2 = 1 - L1 - L3,
//
// with L1 and gamma as the output model used them (main output elements 18
// and 19), P, h3 and L3 from the states, and the zone densities of the zone
// properties. The balance compares M(t_end) - M(t_0) with the integral of
// m_in - m_out (trapezoids over the rows). Where an update changes a state
// (the liquid zone set to Lmin on entering three zones) the run records two
// rows at one time; the change of M between them is no flow and is counted
// apart, as the jumps.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "condenser_dynamics.h"
#include "kelvarn_csv.hpp"

namespace kvtest {

// Where the condenser's refrigerant inputs come from: a constant, or a
// recorded column.
struct InputSource {
    double value = NAN;
    std::string column;
    double at(const Csv &csv, std::size_t row) const { return column.empty() ? value : csv.at(row, column); }
};

// The part of the change of M that no flow explains, over a stretch of one
// operating mode between two switches.
struct ModePhase {
    double mode = NAN, t0 = NAN, t1 = NAN;
    double unexplained = 0.0; // kg
};

struct MassBalance {
    double M0 = NAN, M_end = NAN;  // kg
    double inflow = 0.0;           // integral of m_in - m_out, kg
    double throughput = 0.0;       // integral of |m_in - m_out|, kg
    double jumps = 0.0;            // changes of M at events, kg
    double worst_row_error = 0.0;  // largest |M - M0 - flow so far - jumps so far|, kg
    std::vector<ModePhase> phases;
    // The part of the change of M that no flow explains.
    double error() const { return (M_end - M0) - inflow - jumps; }
};

// M of one row; `block` is the condenser's name in the model.
inline double refrigerant_inventory(const Csv &csv, std::size_t row, const std::string &block, const double u[4],
                                    double V, const char *refrigerant, PropertyFunction props)
{
    auto y = [&](int i) { return csv.at(row, block + ".0[" + std::to_string(i) + "]"); };
    auto x = [&](int i) { return csv.at(row, block + ".1[" + std::to_string(i) + "]"); };
    const double L1 = y(Y_L1_USED), L3 = x(X_L3);
    const double s[N_CONDENSER_STATES] = {L1, x(X_P), x(X_H3), L3, y(Y_GAMMA_USED)};
    ZoneProperties z;
    three_zone_properties(z, s, u, refrigerant, props);
    return V * (L1 * z.rho1 + (1.0 - L1 - L3) * z.rho2 + L3 * z.rho3);
}

inline MassBalance mass_balance(const Csv &csv, const std::string &block, const InputSource in[4], double V,
                                const char *refrigerant, PropertyFunction props)
{
    MassBalance b;
    double M_prev = NAN, t_prev = NAN, net_prev = NAN;
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const double u[4] = {in[0].at(csv, r), in[1].at(csv, r), in[2].at(csv, r), in[3].at(csv, r)};
        const double t = csv.at(r, "time");
        const double M = refrigerant_inventory(csv, r, block, u, V, refrigerant, props);
        const double net = u[U_M_IN] - u[U_M_OUT];
        const double mode = csv.at(r, block + ".3[0]");
        if (r == 0) {
            b.M0 = M;
        } else if (t == t_prev) {
            b.jumps += M - M_prev;
        } else {
            const double flow = 0.5 * (net + net_prev) * (t - t_prev);
            b.inflow += flow;
            b.throughput += 0.5 * (std::fabs(net) + std::fabs(net_prev)) * (t - t_prev);
            b.phases.back().unexplained += (M - M_prev) - flow;
        }
        if (b.phases.empty() || !(b.phases.back().mode == mode)) b.phases.push_back({mode, t, t, 0.0});
        b.phases.back().t1 = t;
        b.worst_row_error = std::fmax(b.worst_row_error, std::fabs(M - b.M0 - b.inflow - b.jumps));
        M_prev = M;
        t_prev = t;
        net_prev = net;
    }
    b.M_end = M_prev;
    return b;
}

} // namespace kvtest
