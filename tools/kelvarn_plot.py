#!/usr/bin/env python3
"""Plots kelvarn results: time series, and refrigerant states on a p-h diagram.

Time series (one panel per signal, sharing the time axis):

    tools/kelvarn_plot.py results.csv [-s valve.0[0] ...] -o series.png

Pressure-enthalpy diagram of one refrigerant, with its saturation dome from
the property library the blocks use (Kelvarn_files/libCoolProp.so in the
current folder, or --library), and states taken from the results at one
time (the last row by default). A state is LABEL:P:H, where P and H are
column names or numbers (Pa, J/kg); states are joined in the order given,
and --closed joins the last to the first, as in a cycle:

    tools/kelvarn_plot.py results.csv --ph R134a \\
        --state "evaporator out:292800:evaporator.0[9]" \\
        --state "compressor out:1016600:compressor.0[1]" -o ph.png

Exit status: 0 done, 2 bad input (the message names the file, column or
state).
"""

import argparse
import csv
import ctypes
import math
import os
import sys


class InputError(Exception):
    pass


def read_results(path):
    try:
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
    except OSError as e:
        raise InputError(f"{path}: cannot read the results: {e.strerror}")
    if not rows or not rows[0] or rows[0][0] != "time":
        raise InputError(f"{path}: not a kelvarn results file (its first column must be 'time')")
    columns = rows[0]
    data = {c: [] for c in columns}
    for n, row in enumerate(rows[1:], start=2):
        if len(row) != len(columns):
            raise InputError(f"{path}: line {n} has {len(row)} values for {len(columns)} columns")
        for c, v in zip(columns, row):
            try:
                data[c].append(float(v))
            except ValueError:
                raise InputError(f"{path}: line {n}, column {c}: '{v}' is not a number")
    if not data["time"]:
        raise InputError(f"{path}: the results have no rows")
    return columns, data


def column(data, name, path):
    if name not in data:
        known = ", ".join(c for c in data if c != "time")
        raise InputError(f"{path}: no column '{name}' (the columns are: {known})")
    return data[name]


class Properties:
    """PropsSI of the property library the blocks bind."""

    def __init__(self, library):
        if not os.path.exists(library):
            raise InputError(f"cannot find the property library '{library}' (run from a folder with Kelvarn_files/, or give --library)")
        try:
            lib = ctypes.CDLL(os.path.abspath(library))
        except OSError as e:
            raise InputError(f"cannot load the property library '{library}': {e}")
        self.props = lib.PropsSI
        self.props.restype = ctypes.c_double
        self.props.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_double,
                               ctypes.c_char_p, ctypes.c_double, ctypes.c_char_p]

    def __call__(self, out, n1, v1, n2, v2, fluid):
        return self.props(out.encode(), n1.encode(), v1, n2.encode(), v2, fluid.encode())


def saturation_dome(props, fluid, p_floor=0.0):
    """Saturated-liquid and saturated-vapour lines (h in J/kg, p in Pa), from
    max(p_floor, the triple-point pressure) up to the critical point, where
    both lines end."""
    p_crit = props("pcrit", "", 0, "", 0, fluid)
    t_crit = props("Tcrit", "", 0, "", 0, fluid)
    rho_crit = props("rhomass_critical", "", 0, "", 0, fluid)
    t_min = props("Tmin", "", 0, "", 0, fluid)
    if not all(math.isfinite(v) for v in (p_crit, t_crit, rho_crit, t_min)):
        raise InputError(f"the property library does not know the pure fluid '{fluid}' (a p-h diagram needs one)")
    p_low = max(p_floor, props("P", "T", t_min + 1.0, "Q", 0, fluid))
    if not math.isfinite(p_low) or p_low >= p_crit:
        raise InputError(f"no saturation line for '{fluid}' in the pressure range of the states")
    n = 150
    liquid, vapour = [], []
    for i in range(n):
        # pressures spaced evenly in log p, denser towards the critical point
        f = 1.0 - (1.0 - i / (n - 1)) ** 2
        p = math.exp(math.log(p_low) + (math.log(0.9999 * p_crit) - math.log(p_low)) * f)
        hl = props("H", "P", p, "Q", 0, fluid)
        hv = props("H", "P", p, "Q", 1, fluid)
        if math.isfinite(hl) and math.isfinite(hv):
            liquid.append((hl, p))
            vapour.append((hv, p))
    h_crit = props("H", "T", t_crit, "Dmass", rho_crit, fluid)
    if math.isfinite(h_crit):
        liquid.append((h_crit, p_crit))
        vapour.append((h_crit, p_crit))
    return liquid, vapour


def parse_state(text, data, row, path):
    parts = text.rsplit(":", 2)
    if len(parts) != 3 or not parts[0]:
        raise InputError(f"state '{text}': write LABEL:P:H (P and H column names or numbers)")
    label, p_ref, h_ref = parts
    values = []
    for ref in (p_ref, h_ref):
        try:
            values.append(float(ref))
        except ValueError:
            values.append(column(data, ref, path)[row])
    return label, values[0], values[1]


def row_at(data, at):
    times = data["time"]
    if at is None:
        return len(times) - 1
    # the last row at or before `at` (an event's second row wins)
    best = None
    for i, t in enumerate(times):
        if t <= at:
            best = i
    if best is None:
        raise InputError(f"--at {at}: the results start at t = {times[0]} s")
    return best


def main(argv):
    ap = argparse.ArgumentParser(description="Plots kelvarn results as time series or on a p-h diagram.")
    ap.add_argument("csv", help="results of 'kelvarn run'")
    ap.add_argument("-o", "--output", required=True, help="image file to write (.png, .svg, .pdf)")
    ap.add_argument("-s", "--signals", nargs="+", help="columns to plot against time (default: all)")
    ap.add_argument("--ph", metavar="FLUID", help="draw a p-h diagram of FLUID instead of time series")
    ap.add_argument("--state", action="append", default=[], metavar="LABEL:P:H", help="a state on the p-h diagram")
    ap.add_argument("--closed", action="store_true", help="join the last state to the first (a cycle)")
    ap.add_argument("--at", type=float, help="time of the states on the p-h diagram (default: the last row)")
    ap.add_argument("--library", default=os.path.join("Kelvarn_files", "libCoolProp.so"),
                    help="property library (default: Kelvarn_files/libCoolProp.so)")
    args = ap.parse_args(argv)

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("kelvarn_plot: needs matplotlib (python3 -m pip install matplotlib; scripts/setup.sh installs it)", file=sys.stderr)
        return 2

    try:
        columns, data = read_results(args.csv)
        if args.ph:
            props = Properties(args.library)
            row = row_at(data, args.at)
            states = [parse_state(s, data, row, args.csv) for s in args.state]
            p_states = [p for _, p, _ in states if math.isfinite(p) and p > 0]
            liquid, vapour = saturation_dome(props, args.ph, 0.3 * min(p_states) if p_states else 0.0)
            fig, ax = plt.subplots(figsize=(8, 6))
            ax.plot([h / 1e3 for h, _ in liquid], [p / 1e5 for _, p in liquid], color="tab:blue", label="saturated liquid")
            ax.plot([h / 1e3 for h, _ in vapour], [p / 1e5 for _, p in vapour], color="tab:red", label="saturated vapour")
            if states:
                path = states + ([states[0]] if args.closed and len(states) > 1 else [])
                ax.plot([h / 1e3 for _, _, h in path], [p / 1e5 for _, p, _ in path], "o-", color="black")
                for label, p, h in states:
                    ax.annotate(label, (h / 1e3, p / 1e5), textcoords="offset points", xytext=(6, 6))
            ax.set_yscale("log")
            ax.set_xlabel("specific enthalpy h (kJ/kg)")
            ax.set_ylabel("pressure p (bar)")
            ax.set_title(f"{args.ph}, t = {data['time'][row]:g} s")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(loc="upper left")
        else:
            signals = args.signals or [c for c in columns if c != "time"]
            for s in signals:
                column(data, s, args.csv)
            fig, axes = plt.subplots(len(signals), 1, sharex=True, figsize=(8, 1.8 + 1.6 * len(signals)), squeeze=False)
            for ax, s in zip(axes[:, 0], signals):
                ax.plot(data["time"], data[s])
                ax.set_ylabel(s)
                ax.grid(True, alpha=0.3)
            axes[-1, 0].set_xlabel("time (s)")
        fig.tight_layout()
        try:
            fig.savefig(args.output, dpi=110)
        except (OSError, ValueError) as e:
            raise InputError(f"cannot write '{args.output}': {e}")
    except InputError as e:
        print(f"kelvarn_plot: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
