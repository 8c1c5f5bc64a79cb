// The refrigerant and the energy a condenser holds, from a run's recorded
// rows, against what flowed in and out. Written from the zone states as the
// block's README defines them, with property calls of its own (no code of
// the block), so that a fault in the block's balances cannot hide here:
//
//   P_out = 2 P - P_in,  P1 = P_in - L1 (P_in - P_out),  P3 = P_out + L3 (P_in - P_out)
//   vapour zone      rho((P1 + P_in) / 2, h_m1), h_m1 = (h_v(P1) + h_in) / 2
//   two-phase zone   X = quality of the void fraction gamma at P (Thom),
//                    rho2 = 1 / ((1 - X) / rho_l(P3) + X / rho_v(P1)),
//                    h2 = (1 - X) h_l(P3) + X h_v(P1)
//   liquid zone      rho((P3 + P_out) / 2, h3), h3 (in two zones the tube
//                    length L3 still holds this fluid)
//
//   M = V sum L_i rho_i,  E = V sum L_i (rho_i h_i - P),  L2 = 1 - L1 - L3,
//
// with L1 and gamma as the output model used them (main output elements 18
// and 19) and P, h3, L3 from the states. Against them: the integrals of
// m_in - m_out and of m_in h_in - m_out h_out - Q1 - Q2 - Q3 (trapezoids
// over the rows; h_out, Q1..Q3 are main-output elements 0 and 12..14).
// Where an update changes a state the run records two rows at one time:
// the change between them is no flow and is counted apart, as the jumps.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "kelvarn_csv.hpp"

namespace kvtest {

using PropsFunction = double (*)(const char *, const char *, double, const char *, double, const char *);

// Where the condenser's refrigerant inputs come from: a constant, or a
// recorded column.
struct InputSource {
    double value = NAN;
    std::string column;
    double at(const Csv &csv, std::size_t row) const { return column.empty() ? value : csv.at(row, column); }
};

// What a stretch of one operating mode between two switches leaves
// unexplained by the flows.
struct ModePhase {
    double mode = NAN, t0 = NAN, t1 = NAN;
    double unexplained_mass = 0.0;   // kg
    double unexplained_energy = 0.0; // J
};

struct Inventory {
    double M = NAN; // kg
    double E = NAN; // J
};

struct Balance {
    Inventory start, end;
    double inflow = 0.0;          // integral of m_in - m_out, kg
    double energy_inflow = 0.0;   // integral of m_in h_in - m_out h_out - Q1 - Q2 - Q3, J
    double mass_jumps = 0.0;      // changes of M at the recorded events, kg
    double energy_jumps = 0.0;    // J
    double worst_jump = 0.0;      // the largest |change of M| at one event, kg
    double worst_row_error = 0.0; // largest |M - M0 - flow so far - jumps so far|, kg
    std::vector<ModePhase> phases;
    // The parts of the changes that no flow explains.
    double mass_error() const { return (end.M - start.M) - inflow - mass_jumps; }
    double energy_error() const { return (end.E - start.E) - energy_inflow - energy_jumps; }
};

// The zones' inventory at one state: L1, P, h3, L3, gamma; the inlet
// h_in (J/kg) and P_in (Pa); V (m3).
inline Inventory zone_inventory(const double s[5], double h_in, double P_in, double V, const char *fluid,
                                PropsFunction props)
{
    const double L1 = s[0], P = s[1], h3 = s[2], L3 = s[3], gamma = s[4];
    const double P_out = 2.0 * P - P_in, dP = P_in - P_out;
    const double P1 = P_in - L1 * dP, P3 = P_out + L3 * dP;
    const double h_v = props("H", "P", P1, "Q", 1, fluid), rho_v = props("D", "P", P1, "Q", 1, fluid);
    const double h_l = props("H", "P", P3, "Q", 0, fluid), rho_l = props("D", "P", P3, "Q", 0, fluid);
    // Thom's slip term at the mean pressure, and the quality of gamma.
    const double S = std::pow(props("D", "P", P, "Q", 1, fluid) / props("D", "P", P, "Q", 0, fluid), 0.89) *
                     std::pow(props("V", "P", P, "Q", 0, fluid) / props("V", "P", P, "Q", 1, fluid), 0.18);
    const double X = 1.0 / (1.0 + (1.0 - gamma) / (gamma * S));
    const double h1 = 0.5 * (h_v + h_in), rho1 = props("D", "P", 0.5 * (P1 + P_in), "H", h1, fluid);
    const double rho2 = 1.0 / ((1.0 - X) / rho_l + X / rho_v), h2 = (1.0 - X) * h_l + X * h_v;
    const double rho3 = props("D", "P", 0.5 * (P3 + P_out), "H", h3, fluid);
    const double L2 = 1.0 - L1 - L3;
    return {V * (L1 * rho1 + L2 * rho2 + L3 * rho3),
            V * (L1 * (rho1 * h1 - P) + L2 * (rho2 * h2 - P) + L3 * (rho3 * h3 - P))};
}

// The inventory of one recorded row; `block` is the condenser's name in the model.
inline Inventory row_inventory(const Csv &csv, std::size_t row, const std::string &block, const double u[4],
                               double V, const char *fluid, PropsFunction props)
{
    auto y = [&](int i) { return csv.at(row, block + ".0[" + std::to_string(i) + "]"); };
    auto x = [&](int i) { return csv.at(row, block + ".1[" + std::to_string(i) + "]"); };
    const double s[5] = {y(18), x(1), x(2), x(3), y(19)};
    return zone_inventory(s, u[2], u[3], V, fluid, props);
}

// in: m_in, m_out (kg/s), h_in (J/kg), P_in (Pa).
inline Balance zone_balance(const Csv &csv, const std::string &block, const InputSource in[4], double V,
                            const char *fluid, PropsFunction props)
{
    Balance b;
    Inventory prev;
    double t_prev = NAN, net_prev = NAN, power_prev = NAN;
    for (std::size_t r = 0; r < csv.rows.size(); ++r) {
        const double u[4] = {in[0].at(csv, r), in[1].at(csv, r), in[2].at(csv, r), in[3].at(csv, r)};
        auto y = [&](int i) { return csv.at(r, block + ".0[" + std::to_string(i) + "]"); };
        const double t = csv.at(r, "time");
        const Inventory I = row_inventory(csv, r, block, u, V, fluid, props);
        const double net = u[0] - u[1];
        const double power = u[0] * u[2] - u[1] * y(0) - y(12) - y(13) - y(14);
        const double mode = csv.at(r, block + ".3[0]");
        if (r == 0) {
            b.start = I;
        } else if (t == t_prev) {
            b.mass_jumps += I.M - prev.M;
            b.energy_jumps += I.E - prev.E;
            b.worst_jump = std::fmax(b.worst_jump, std::fabs(I.M - prev.M));
        } else {
            const double dt = t - t_prev;
            const double flow = 0.5 * (net + net_prev) * dt, heat = 0.5 * (power + power_prev) * dt;
            b.inflow += flow;
            b.energy_inflow += heat;
            b.phases.back().unexplained_mass += (I.M - prev.M) - flow;
            b.phases.back().unexplained_energy += (I.E - prev.E) - heat;
        }
        if (b.phases.empty() || !(b.phases.back().mode == mode)) b.phases.push_back({mode, t, t, 0.0, 0.0});
        b.phases.back().t1 = t;
        b.worst_row_error = std::fmax(b.worst_row_error, std::fabs(I.M - b.start.M - b.inflow - b.mass_jumps));
        prev = I;
        t_prev = t;
        net_prev = net;
        power_prev = power;
    }
    b.end = prev;
    return b;
}

} // namespace kvtest
