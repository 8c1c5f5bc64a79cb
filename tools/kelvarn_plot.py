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

Columns are named as in the results: by index (`condenser.0[2]`, the
default of `kelvarn run`) or, in results written with `--header names`, by
name without the unit (`condenser.subcooling`).

A whole cycle (the four blocks of examples/cycle.json, found by their block
names, and their signals by the names the blocks declare, in results with
either header): the p-h diagram with the saturation dome, a few isotherms, the
cycle's state points and the lines between them at the chosen times, the
condenser's and the evaporator's zones in colour; and time series of the
pressures, temperatures, superheat and subcooling, mass flow, heat flows,
power and COP, the condenser's zone lengths and its mode. Each as PNG and
SVG: PREFIX_ph.png, PREFIX_ph.svg, PREFIX_series.png, PREFIX_series.svg.

    tools/kelvarn_plot.py cycle.csv --cycle R134a --at 299 600 -o cycle

(also `kelvarn plot ...`, which runs this tool with the project's Python).

Exit status: 0 done, 1 an image could not be written, 2 bad input or
usage (the message names the file, column, state or option).
"""

import argparse
import csv
import ctypes
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvarn_tools import InputError  # noqa: E402
from kelvarn_tools.signals import Results, column_key, load_declarations, signal_folders  # noqa: E402


class WriteError(Exception):
    pass


def read_results(path):
    """The columns (by key: a named header's unit left out) and their values."""
    r = Results(path)
    return r, r.columns, r.data


def column(data, name, path):
    name = column_key(name)  # 'condenser.subcooling [K]' as written in a named header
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
        try:
            self.props = lib.PropsSI
        except AttributeError:
            raise InputError(f"the library '{library}' has no function PropsSI; --library names CoolProp's library "
                             "or Kelvarn's property library (Kelvarn_files/libCoolProp.so)")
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


# --- A whole cycle ----------------------------------------------------------

# What a cycle plot reads, by role: (block option, the block's signal name,
# meaning). Each role's block is an instance of the S-function of
# CYCLE_BLOCKS; where a signal sits in its outputs comes from that
# S-function's declarations, never from here.
CYCLE_BLOCKS = {"compressor": "Compressor", "condenser": "Condenser", "valve": "Throttle", "evaporator": "Evaporator"}
CYCLE_SIGNALS = {
    "P_evap": ("compressor", "p_suc", "suction (evaporating) pressure"),
    "h_dis": ("compressor", "h_dis", "discharge enthalpy"),
    "W": ("compressor", "power", "compressor power"),
    "h_cond_out": ("condenser", "h_out", "condenser outlet enthalpy"),
    "T_cond_out": ("condenser", "T_out", "condenser outlet temperature"),
    "subcooling": ("condenser", "subcooling", "subcooling"),
    "T_cond_sec_out": ("condenser", "T_so", "condenser secondary outlet temperature"),
    "U": ("condenser", "U", "two-phase-zone fraction"),
    "Q1": ("condenser", "Q1", "vapour-zone heat flow"),
    "Q2": ("condenser", "Q2", "two-phase-zone heat flow"),
    "Q3": ("condenser", "Q3", "liquid-zone heat flow"),
    "L1": ("condenser", "L1_used", "vapour-zone fraction used"),
    "P_cond_out": ("condenser", "p_out", "condenser outlet pressure"),
    "P_cond": ("condenser", "P", "condenser mean pressure (state)"),
    "L3": ("condenser", "L3", "liquid-zone fraction (state)"),
    "mode": ("condenser", "mode", "condenser mode"),
    "m": ("valve", "mass_flow", "refrigerant mass flow"),
    "h_v_evap": ("evaporator", "h_v", "saturated-vapour enthalpy at the evaporating pressure"),
    "T_evap": ("evaporator", "T_dew", "evaporating (dew) temperature"),
    "Q_tp": ("evaporator", "Q_tp", "two-phase-zone heat flow"),
    "Q_sh": ("evaporator", "Q_sh", "superheated-zone heat flow"),
    "T_evap_sec_out": ("evaporator", "T_so", "evaporator secondary outlet temperature"),
    "h_suc": ("evaporator", "h_out", "evaporator outlet enthalpy"),
    "superheat": ("evaporator", "superheat", "superheat"),
}

ZONE_COLOURS = {"vapour": "tab:red", "two-phase": "tab:purple", "liquid": "tab:blue",
                "evaporating": "tab:green", "superheat": "tab:orange"}


def cycle_columns(blocks, results, folders=None):
    """The cycle's signals by role, found by name through the blocks'
    declarations (in a results file with either header); every missing
    column is named at once."""
    declared = {role: load_declarations(sfun, folders) for role, sfun in CYCLE_BLOCKS.items()}
    keys, missing = {}, []
    for r, (role, name, meaning) in CYCLE_SIGNALS.items():
        keys[r] = results.signal_column(blocks[role], declared[role], name)
        if keys[r] is None:
            port, element, _, _ = declared[role].output(name)
            missing.append(f"{blocks[role]}.{name} or {blocks[role]}.{port}[{element}] ({meaning})")
    path = results.path
    if missing:
        raise InputError(f"{path}: a cycle plot needs {len(missing)} more column(s): " + "; ".join(missing) +
                         " (record them in the model's \"record\" list, or leave \"record\" out to record everything;"
                         " --compressor, --condenser, --valve and --evaporator name other blocks)")
    return {r: results.data[k] for r, k in keys.items()}


def cycle_state(sig, props, fluid, i):
    """The cycle at row i: pressures, enthalpies and zone boundaries."""
    v = {role: values[i] for role, values in sig.items()}
    P, P_out = v["P_cond"], v["P_cond_out"]
    P_in = 2.0 * P - P_out  # P is the mean of the condenser's inlet and outlet pressure
    L1, L3 = v["L1"], v["L3"]
    P1 = P_in - L1 * (P_in - P_out)
    P3 = P_out + L3 * (P_in - P_out)
    v.update(P_in=P_in, P1=P1, P3=P3,
             h_v1=props("H", "P", P1, "Q", 1, fluid),
             h_l3=props("H", "P", P3, "Q", 0, fluid),
             Q_evap=v["Q_tp"] + v["Q_sh"], Q_cond=v["Q1"] + v["Q2"] + v["Q3"])
    v["COP"] = v["Q_evap"] / v["W"] if v["W"] else math.nan
    v["three_zone"] = math.isfinite(v["mode"]) and int(v["mode"]) == 1
    return v


def isotherm(props, fluid, t, p_lo, p_hi, n=60):
    """Points (h, p) of the isotherm t between p_lo and p_hi (single-phase
    states from CoolProp; the horizontal run inside the dome joins them)."""
    pts = []
    for k in range(n):
        p = math.exp(math.log(p_lo) + (math.log(p_hi) - math.log(p_lo)) * k / (n - 1))
        h = props("H", "T", t, "P", p, fluid)
        if math.isfinite(h):
            pts.append((h, p))
    p_sat = props("P", "T", t, "Q", 0, fluid)
    if math.isfinite(p_sat) and p_lo < p_sat < p_hi:
        hl = props("H", "P", p_sat, "Q", 0, fluid)
        hv = props("H", "P", p_sat, "Q", 1, fluid)
        pts = [q for q in pts if q[1] > p_sat] + [(hl, p_sat), (hv, p_sat)] + [q for q in pts if q[1] < p_sat]
    return pts


def plot_cycle_ph(plt, props, fluid, sig, data, rows):
    states = [cycle_state(sig, props, fluid, i) for i in rows]
    p_all = [s[k] for s in states for k in ("P_evap", "P_in", "P_cond_out")]
    h_all = [s[k] for s in states for k in ("h_dis", "h_suc", "h_cond_out")]
    if not all(math.isfinite(x) and x > 0 for x in p_all) or not all(math.isfinite(x) for x in h_all):
        raise InputError("the cycle's pressures or enthalpies at the chosen times are not finite positive numbers")
    p_crit = props("pcrit", "", 0, "", 0, fluid)
    # the whole top of the dome, and some room below the evaporating pressure
    p_lo, p_hi = 0.5 * min(p_all), max(2.0 * max(p_all), 1.2 * p_crit)
    liquid, vapour = saturation_dome(props, fluid, 0.8 * p_lo)
    fig, ax = plt.subplots(figsize=(10, 7))
    ax.plot([h / 1e3 for h, _ in liquid], [p / 1e5 for _, p in liquid], color="0.25", lw=1.5)
    ax.plot([h / 1e3 for h, _ in vapour], [p / 1e5 for _, p in vapour], color="0.25", lw=1.5)
    ax.annotate("saturated liquid", (liquid[len(liquid) // 3][0] / 1e3, liquid[len(liquid) // 3][1] / 1e5),
                textcoords="offset points", xytext=(-100, 0), color="0.3", fontsize=8)
    ax.annotate("saturated vapour", (vapour[len(vapour) // 3][0] / 1e3, vapour[len(vapour) // 3][1] / 1e5),
                textcoords="offset points", xytext=(8, 0), color="0.3", fontsize=8)
    # isotherms every 20 K, labelled where they leave the dome
    t_lo = props("T", "P", p_lo, "Q", 0, fluid)
    t_crit = props("Tcrit", "", 0, "", 0, fluid)
    t_step = 20.0
    t_c = math.ceil((t_lo - 273.15) / t_step) * t_step
    while t_c + 273.15 < t_crit - 1.0:
        pts = isotherm(props, fluid, t_c + 273.15, p_lo, p_hi)
        if len(pts) > 1:
            ax.plot([h / 1e3 for h, _ in pts], [p / 1e5 for _, p in pts], color="0.8", lw=0.7, zorder=0)
            p_sat = props("P", "T", t_c + 273.15, "Q", 1, fluid)
            h_sat = props("H", "P", p_sat, "Q", 1, fluid)
            ax.annotate(f"{t_c:g} °C", (h_sat / 1e3, p_sat / 1e5), color="0.5", fontsize=7,
                        textcoords="offset points", xytext=(3, 3))
        t_c += t_step

    from matplotlib.lines import Line2D
    handles = [Line2D([], [], color="black", label="compression"),
               Line2D([], [], color=ZONE_COLOURS["vapour"], label="condenser: vapour zone"),
               Line2D([], [], color=ZONE_COLOURS["two-phase"], label="condenser: two-phase zone"),
               Line2D([], [], color=ZONE_COLOURS["liquid"], label="condenser: liquid zone"),
               Line2D([], [], color="0.45", label="expansion valve"),
               Line2D([], [], color=ZONE_COLOURS["evaporating"], label="evaporator: two-phase"),
               Line2D([], [], color=ZONE_COLOURS["superheat"], label="evaporator: superheat")]
    styles = ["-", "--", ":", "-."]
    for n, (i, s) in enumerate(zip(rows, states)):
        last = n == len(rows) - 1
        ls = styles[(len(rows) - 1 - n) % len(styles)]
        alpha = 1.0 if last else 0.6
        kw = dict(lw=2.2 if last else 1.5, ls=ls, alpha=alpha)
        def seg(zone, pts):
            ax.plot([h / 1e3 for h, _ in pts], [p / 1e5 for _, p in pts], color=ZONE_COLOURS[zone], **kw)
        # compression (end points joined: the real path is not modelled)
        ax.plot([s["h_suc"] / 1e3, s["h_dis"] / 1e3], [s["P_evap"] / 1e5, s["P_in"] / 1e5], color="black", **kw)
        # condenser zones
        if s["three_zone"]:
            seg("vapour", [(s["h_dis"], s["P_in"]), (s["h_v1"], s["P1"])])
            seg("two-phase", [(s["h_v1"], s["P1"]), (s["h_l3"], s["P3"])])
            seg("liquid", [(s["h_l3"], s["P3"]), (s["h_cond_out"], s["P_cond_out"])])
        else:
            seg("vapour", [(s["h_dis"], s["P_in"]), (s["h_v1"], s["P1"])])
            seg("two-phase", [(s["h_v1"], s["P1"]), (s["h_cond_out"], s["P_cond_out"])])
        # expansion at constant enthalpy
        ax.plot([s["h_cond_out"] / 1e3] * 2, [s["P_cond_out"] / 1e5, s["P_evap"] / 1e5], color="0.45", **kw)
        # evaporator zones
        h_v = s["h_v_evap"]
        if s["h_suc"] > h_v:
            seg("evaporating", [(s["h_cond_out"], s["P_evap"]), (h_v, s["P_evap"])])
            seg("superheat", [(h_v, s["P_evap"]), (s["h_suc"], s["P_evap"])])
        else:
            seg("evaporating", [(s["h_cond_out"], s["P_evap"]), (s["h_suc"], s["P_evap"])])
        points = [(s["h_suc"], s["P_evap"]), (s["h_dis"], s["P_in"]), (s["h_cond_out"], s["P_cond_out"]),
                  (s["h_cond_out"], s["P_evap"])]
        ax.plot([h / 1e3 for h, _ in points], [p / 1e5 for _, p in points], "o", color="black",
                ms=5 if last else 4, alpha=alpha)
        if last:
            for k, (h, p) in enumerate(points, start=1):
                ax.annotate(str(k), (h / 1e3, p / 1e5), textcoords="offset points",
                            xytext=(7, -12) if k in (1, 4) else (7, 5), fontweight="bold")
        handles.append(Line2D([], [], color="black", ls=ls, lw=kw["lw"], alpha=alpha, label=f"t = {data['time'][i]:g} s"))

    lines = []
    for i, s in zip(rows, states):
        lines.append(f"t = {data['time'][i]:g} s: evaporating {s['T_evap'] - 273.15:.1f} °C, "
                     f"{s['P_evap'] / 1e5:.2f} bar; condensing "
                     f"{props('T', 'P', s['P_cond'], 'Q', 0, fluid) - 273.15:.1f} °C, {s['P_cond'] / 1e5:.2f} bar\n"
                     f"  superheat {s['superheat']:.1f} K, subcooling {s['subcooling']:.1f} K, "
                     f"{s['m'] * 1e3:.2f} g/s, Q_evap {s['Q_evap']:.0f} W, W {s['W']:.0f} W, COP {s['COP']:.2f}")
    ax.text(0.01, 0.01, "1 suction  2 discharge  3 condenser outlet  4 evaporator inlet\n" + "\n".join(lines),
            transform=ax.transAxes, fontsize=7.5, va="bottom", ha="left",
            bbox=dict(boxstyle="round", fc="white", ec="0.7", alpha=0.9))
    ax.set_yscale("log")
    ax.set_ylim(p_lo / 1e5, p_hi / 1e5)
    from matplotlib.ticker import FixedLocator, NullFormatter, ScalarFormatter
    ticks = [m * 10.0 ** e for e in range(-2, 4) for m in (1, 2, 3, 5)]
    ax.yaxis.set_major_locator(FixedLocator([v for v in ticks if p_lo / 1e5 <= v <= p_hi / 1e5]))
    ax.yaxis.set_major_formatter(ScalarFormatter())
    ax.yaxis.set_minor_formatter(NullFormatter())
    h_min = min(min(h_all), min(h for h, _ in liquid if p_lo <= _ <= p_hi)) / 1e3
    h_max = max(h_all) / 1e3
    ax.set_xlim(h_min - 0.15 * (h_max - h_min), h_max + 0.08 * (h_max - h_min))
    ax.set_xlabel("specific enthalpy h (kJ/kg)")
    ax.set_ylabel("pressure p (bar, log scale)")
    ax.set_title(f"{fluid} cycle on the p-h diagram")
    ax.grid(True, which="both", alpha=0.25)
    ax.legend(handles=handles, loc="upper left", fontsize=8, ncol=2)
    fig.tight_layout()
    return fig


def add_control(ax, t, control):
    """The set point beside the superheat, and the valve opening the
    controller sets on an axis of its own (a superheat controller's view)."""
    (sp_name, sp), (op_name, op) = control
    ax.plot(t, sp, color="tab:orange", ls="--", label=f"superheat set point ({sp_name})")
    tw = ax.twinx()
    tw.plot(t, op, color="tab:green", label=f"valve opening ({op_name})")
    tw.set_ylabel("valve opening (1 = fully open)", color="tab:green")
    tw.legend(loc="lower right", fontsize=7)


def plot_cycle_series(plt, props, fluid, sig, data, disturbance, mark_times, control=None):
    t = data["time"]
    n = len(t)
    k_c = 273.15
    T_cond = [props("T", "P", p, "Q", 0, fluid) - k_c for p in sig["P_cond"]]
    P_in = [2.0 * p - po for p, po in zip(sig["P_cond"], sig["P_cond_out"])]
    T_dis = [props("T", "P", p, "H", h, fluid) - k_c for p, h in zip(P_in, sig["h_dis"])]
    T_suc = [props("T", "P", p, "H", h, fluid) - k_c for p, h in zip(sig["P_evap"], sig["h_suc"])]
    Q_evap = [a + b for a, b in zip(sig["Q_tp"], sig["Q_sh"])]
    Q_cond = [a + b + c for a, b, c in zip(sig["Q1"], sig["Q2"], sig["Q3"])]
    COP = [q / w if w else math.nan for q, w in zip(Q_evap, sig["W"])]

    fig, axes = plt.subplots(4, 2, sharex=True, figsize=(13, 11))
    a = axes.flatten()
    a[0].plot(t, [p / 1e5 for p in sig["P_cond"]], color="tab:red", label="condensing (mean)")
    a[0].plot(t, [p / 1e5 for p in sig["P_evap"]], color="tab:blue", label="evaporating (suction)")
    a[0].set_ylabel("pressure (bar)")
    a[1].plot(t, T_dis, color="black", label="discharge")
    a[1].plot(t, T_cond, color="tab:red", label="condensing")
    a[1].plot(t, [x - k_c for x in sig["T_cond_out"]], color="tab:purple", label="condenser outlet")
    a[1].plot(t, [x - k_c for x in sig["T_cond_sec_out"]], color="tab:red", ls=":", label="condenser secondary out")
    a[1].plot(t, T_suc, color="tab:orange", label="suction")
    a[1].plot(t, [x - k_c for x in sig["T_evap"]], color="tab:blue", label="evaporating")
    a[1].plot(t, [x - k_c for x in sig["T_evap_sec_out"]], color="tab:blue", ls=":", label="evaporator secondary out")
    a[1].set_ylabel("temperature (°C)")
    lo, hi = a[1].get_ylim()
    a[1].set_ylim(lo, hi + 0.5 * (hi - lo))  # room for the legend above the lines
    a[2].plot(t, sig["superheat"], color="tab:orange", label="superheat (evaporator outlet)")
    a[2].plot(t, sig["subcooling"], color="tab:blue", label="subcooling (condenser outlet)")
    a[2].set_ylabel("K")
    if control:
        add_control(a[2], t, control)
    a[3].plot(t, [m * 1e3 for m in sig["m"]], color="black", label="refrigerant (valve)")
    a[3].set_ylabel("mass flow (g/s)")
    if disturbance:
        tw = a[3].twinx()
        tw.plot(t, disturbance[1], color="tab:green", ls="--", label=disturbance[0])
        tw.set_ylabel(disturbance[0], color="tab:green")
        tw.legend(loc="lower right", fontsize=7)
    a[4].plot(t, [q / 1e3 for q in Q_evap], color="tab:blue", label="evaporator heat")
    a[4].plot(t, [q / 1e3 for q in Q_cond], color="tab:red", label="condenser heat (secondary side)")
    a[4].plot(t, [w / 1e3 for w in sig["W"]], color="black", label="compressor power")
    a[4].set_ylabel("kW")
    a[5].plot(t, COP, color="tab:green", label="COP = evaporator heat / power")
    a[5].set_ylabel("COP")
    a[6].plot(t, sig["L1"], color=ZONE_COLOURS["vapour"], label="vapour L1")
    a[6].plot(t, sig["U"], color=ZONE_COLOURS["two-phase"], label="two-phase U")
    a[6].plot(t, sig["L3"], color=ZONE_COLOURS["liquid"], label="liquid L3")
    a[6].set_ylabel("condenser zone fraction")
    a[7].step(t, sig["mode"], where="post", color="black", label="1 three zones, 2 two zones")
    a[7].set_ylabel("condenser mode")
    a[7].set_yticks([1, 2])
    a[7].set_ylim(0.5, 2.5)
    for ax in a:
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper center" if ax is a[1] else "best", fontsize=7, ncol=3 if ax is a[1] else 1, framealpha=0.7)
        for tm in mark_times:
            ax.axvline(tm, color="0.6", lw=0.8, ls=":")
    for ax in axes[-1]:
        ax.set_xlabel("time (s)")
    fig.suptitle(f"{fluid} cycle, {n} rows from t = {t[0]:g} to {t[-1]:g} s")
    fig.tight_layout()
    return fig


# The files a plot reads (the results, the property library): an image
# never takes the place of one (compared by identity, as kelvarn run does).
INPUTS = []


def save(fig, name):
    for path, what in INPUTS:
        try:
            same = os.path.samefile(name, path)
        except (OSError, ValueError):
            same = False
        if same:
            raise InputError(f"-o {name}: '{name}' is {what} '{path}'; give the image another name (nothing was written)")
    try:
        fig.savefig(name, dpi=110)
    except OSError as e:
        raise WriteError(f"cannot write '{name}': {e.strerror or e}")
    except ValueError as e:  # a format matplotlib does not know
        raise InputError(f"-o {name}: {e}")


# --- A performance map from a steady-state sweep ------------------------------

def read_summary(path):
    """The rows of a sweep's summary.csv, as dictionaries."""
    try:
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
    except OSError as e:
        raise InputError(f"{path}: cannot read the sweep summary: {e.strerror}")
    except UnicodeDecodeError as e:
        raise InputError(f"{path}: not a kelvarn sweep summary (byte {e.start} is not text)")
    except csv.Error as e:
        raise InputError(f"{path}: not a kelvarn sweep summary ({e})")
    if not rows or "status" not in rows[0] or "case" not in rows[0]:
        raise InputError(f"{path}: not a kelvarn sweep summary (it needs the columns case and status)")
    return rows


def map_series(rows, path, x_path, curve_path, capacity, power):
    """Per value of curve_path: (x, capacity W, power W, COP) of every solved
    case, sorted by x; and the cases left out (not ok, or a value that is
    not a number)."""
    for col in [x_path] + ([curve_path] if curve_path else []) + capacity + [power]:
        if col not in rows[0]:
            raise InputError(f"{path}: no column {col} in the summary (give the sweep -y {col}, or name another column)")
    curves, left_out = {}, []
    for r in rows:
        try:
            x = float(r[x_path])
            q = sum(float(r[c]) for c in capacity)
            w = float(r[power])
        except ValueError:
            left_out.append(r["case"])
            continue
        if r["status"] != "ok" or not all(math.isfinite(v) for v in (x, q, w)) or w == 0:
            left_out.append(r["case"])
            continue
        curves.setdefault(r[curve_path] if curve_path else "", []).append((x, q, w, q / w))
    for k in curves:
        curves[k].sort()
    if not curves:
        raise InputError(f"{path}: no solved case to draw")
    return curves, left_out


def plot_map(plt, curves, x_label, curve_label, title):
    fig, axes = plt.subplots(1, 3, figsize=(14, 4.5))
    panels = [(1, "capacity (evaporator heat), W"), (2, "compressor power, W"), (3, "COP, –")]

    def key(v):
        try:
            return (0, float(v))
        except ValueError:
            return (1, v)

    for ax, (i, label) in zip(axes, panels):
        for name in sorted(curves, key=key):
            pts = curves[name]
            ax.plot([p[0] for p in pts], [p[i] for p in pts], marker="o", ms=3,
                    label=f"{curve_label} = {name}" if curve_label else None)
        ax.set_xlabel(x_label)
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
    if curve_label:
        axes[0].legend(fontsize=8)
    fig.suptitle(title)
    fig.tight_layout()
    return fig


def save_both(fig, prefix):
    written = []
    for ext in ("png", "svg"):
        name = f"{prefix}.{ext}"
        save(fig, name)
        written.append(name)
    return written


def main(argv):
    ap = argparse.ArgumentParser(description="Plots kelvarn results as time series or on a p-h diagram.")
    ap.add_argument("csv", help="results of 'kelvarn run'")
    ap.add_argument("-o", "--output", required=True,
                    help="image file to write (.png, .svg, .pdf); with --cycle the prefix of the four files")
    ap.add_argument("-s", "--signals", nargs="+", help="columns to plot against time (default: all)")
    ap.add_argument("--ph", metavar="FLUID", help="draw a p-h diagram of FLUID instead of time series")
    ap.add_argument("--state", action="append", default=[], metavar="LABEL:P:H", help="a state on the p-h diagram")
    ap.add_argument("--closed", action="store_true", help="join the last state to the first (a cycle)")
    ap.add_argument("--at", type=float, nargs="+",
                    help="time(s) of the states on the p-h diagram (default: the last row); with --cycle one cycle per time")
    ap.add_argument("--cycle", metavar="FLUID", help="the plots of a whole cycle of refrigerant FLUID")
    for role in ("compressor", "condenser", "valve", "evaporator"):
        ap.add_argument(f"--{role}", default=role, metavar="BLOCK", help=f"with --cycle: the {role} block (default: {role})")
    ap.add_argument("--disturbance", metavar="COLUMN", help="with --cycle: a column drawn beside the mass flow (a step input)")
    ap.add_argument("--plugins", action="append", default=[], metavar="DIR",
                    help="with --cycle: also look for the blocks' signal declarations (<S-function>.signals.json) in DIR")
    ap.add_argument("--control", nargs=2, metavar=("SET_POINT", "OPENING"),
                    help="with --cycle: the superheat set point and the valve opening columns, drawn with the superheat")
    ap.add_argument("--map", action="store_true",
                    help="CSV is a steady-state sweep's summary: capacity, power and COP against --x, a curve per "
                         "value of --curves (PREFIX_map.png and .svg)")
    ap.add_argument("--x", metavar="PATH", help="with --map: the swept path along the axis (default: the first swept path)")
    ap.add_argument("--curves", metavar="PATH", help="with --map: one curve per value of this path (default: the other swept path)")
    ap.add_argument("--x-label", help="with --map: the axis's name and unit (default: the path)")
    ap.add_argument("--curve-label", help="with --map: the curves' quantity and unit (default: the path)")
    ap.add_argument("--capacity", nargs="+", default=["evaporator.0[4]", "evaporator.0[5]"], metavar="COLUMN",
                    help="with --map: the columns whose sum is the capacity, W (default: the evaporator's two zones)")
    ap.add_argument("--power", default="compressor.0[2]", metavar="COLUMN",
                    help="with --map: the power column, W (default: compressor.0[2])")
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

    INPUTS[:] = [(args.csv, "the results file"), (args.library, "the property library")]
    try:
        if args.map:
            rows = read_summary(args.csv)
            head = list(rows[0])
            swept = head[1:head.index("status")]
            x_path = args.x or (swept[0] if swept else None)
            if not x_path:
                raise InputError(f"{args.csv}: no swept path in the summary")
            others = [p for p in swept if p != x_path]
            curve_path = args.curves or (others[0] if others else None)
            curves, left_out = map_series(rows, args.csv, x_path, curve_path, args.capacity, args.power)
            prefix = args.output
            for ext in (".png", ".svg", ".pdf"):
                if prefix.endswith(ext):
                    prefix = prefix[: -len(ext)]
            fig = plot_map(plt, curves, args.x_label or x_path, args.curve_label or curve_path,
                           f"operating points of {sum(len(c) for c in curves.values())} cases ({os.path.basename(args.csv)})")
            written = save_both(fig, prefix + "_map")
            plt.close(fig)
            if left_out:
                print(f"kelvarn_plot: left out {len(left_out)} case(s) not solved: {', '.join(left_out)}", file=sys.stderr)
            print("kelvarn_plot: wrote " + ", ".join(written), file=sys.stderr)
            return 0
        results, columns, data = read_results(args.csv)
        if args.cycle:
            blocks = {r: getattr(args, r) for r in ("compressor", "condenser", "valve", "evaporator")}
            sig = cycle_columns(blocks, results, signal_folders(args.plugins))
            disturbance = (args.disturbance, column(data, args.disturbance, args.csv)) if args.disturbance else None
            control = [(c, column(data, c, args.csv)) for c in args.control] if args.control else None
            props = Properties(args.library)
            if not math.isfinite(props("pcrit", "", 0, "", 0, args.cycle)):
                raise InputError(f"the property library does not know the pure fluid '{args.cycle}' (a p-h diagram needs one)")
            rows = sorted({row_at(data, a) for a in (args.at or [None])})
            for i in rows:
                mode = sig["mode"][i]
                if not (math.isfinite(mode) and int(mode) in (1, 2)):
                    raise InputError(f"{args.csv}: the condenser's mode ({args.condenser}.3[0]) at t = {data['time'][i]:g} s "
                                     f"is {mode:g}, not 1 or 2: its state is unknown there; choose another time with --at")
            prefix = args.output
            for ext in (".png", ".svg", ".pdf"):
                if prefix.endswith(ext):
                    prefix = prefix[: -len(ext)]
            fig = plot_cycle_ph(plt, props, args.cycle, sig, data, rows)
            written = save_both(fig, prefix + "_ph")
            plt.close(fig)
            fig = plot_cycle_series(plt, props, args.cycle, sig, data, disturbance, [data["time"][i] for i in rows], control)
            written += save_both(fig, prefix + "_series")
            print("kelvarn_plot: wrote " + ", ".join(written), file=sys.stderr)
            return 0
        if args.ph:
            props = Properties(args.library)
            if args.at and len(args.at) > 1:
                raise InputError("--at: a p-h diagram of states takes one time (--cycle takes several)")
            row = row_at(data, args.at[0] if args.at else None)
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
            signals = list(dict.fromkeys(args.signals or [c for c in columns if c != "time"]))
            if not signals:
                raise InputError(f"{args.csv}: the results hold no signal, only the time column (the model's "
                                 "\"record\" list is empty); nothing to plot against time")
            for s in signals:
                column(data, s, args.csv)
            fig, axes = plt.subplots(len(signals), 1, sharex=True, figsize=(8, 1.8 + 1.6 * len(signals)), squeeze=False)
            for ax, s in zip(axes[:, 0], signals):
                ax.plot(data["time"], data[s])
                ax.set_ylabel(s)
                ax.grid(True, alpha=0.3)
            axes[-1, 0].set_xlabel("time (s)")
        fig.tight_layout()
        save(fig, args.output)
    except InputError as e:
        print(f"kelvarn_plot: {e}", file=sys.stderr)
        return 2
    except WriteError as e:
        print(f"kelvarn_plot: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
