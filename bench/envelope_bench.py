#!/usr/bin/env python3
"""The closed cycle over its operating envelope, through `kelvarn sweep`.

    .venv/bin/python bench/envelope_bench.py [--full] [--steady [--direct-all]] [--workers N] [--dir DIR]

examples/cycle.json with, in every case, the refrigerant of all four blocks
(R134a, R410A, R32, R290), the air entering the condenser (20 to 45 degC),
the compressor speed (30 to 90 rev/s, stepped up by 10 % at t = 60 s, as the
example steps it) and the valve opening (0.15 to 1). By default every case
starts from the example's own states (its condenser state and memories are
those of the R134a chiller at 30 degC air); with --steady every case sets
"start": "steady" and starts at its own equilibrium, sought from start values
of its own (the example's evaporating temperature, liquid subcooling and
discharge superheat in the point's refrigerant, condensing at the example's
temperature or 8 K above the air if that is higher: start_values), as a user
starts a model of another refrigerant or a hotter day; a point whose
equilibrium is not found from them is tried once more from the example's
states. --example-start seeks every equilibrium from the example's states
only.

With --steady, the points that start at their equilibrium and reach the
time limit (--timeout, 60 s: the slowest point that runs takes about 23 s
on a loaded machine, while one whose memory blocks' loop diverges crawls
on for minutes after their warning) are run once more with the cycle wired directly
(examples/cycle_direct.json, no memory blocks: the host solves the loop at
every evaluation), from the equilibrium the memory-coupled model solved
for them (direct_retry); envelope.csv says which wiring a point's row is
of ("wiring"), and --memory-only leaves them as they are. --direct-all
runs every point that started at its equilibrium wired directly in the same
way, and its rows then hold the direct wiring's results: the same grid with
and without it shows the two wirings side by side. --only
FLUID:AIR:SPEED:OPENING (repeatable) runs single points of the grid.

Per point: whether it ran to 120 s, and if not where it stopped and why
(the first error line of its run, with the warning before it); whether it
settled before the speed step and at the end (suction and condensing
pressure within 1e-3 and superheat within 0.05 K over the last 10 s of each
period); its real-time factor (120 s simulated over the case's wall time,
process start and the equilibrium's solve included: "rtf"), and from the
run's own account in its kelvarn.log the seconds its equilibrium took
("steady_s") and the run's real-time factor alone ("run_rtf", 120 s over
the wall time the run reports); the end values (suction and condensing pressure,
superheat, capacity, power). With --steady also: whether the start at
equilibrium succeeded (and the solver's one-line message if not), and
whether that equilibrium has the evaporator flooded (zone code 2); the
cycle's energy balance at the end of each steady period (t = 59.5 s and
120 s), evaporator heat + compressor power - condenser air-side heat -
compressor loss, relative to the condenser heat, the loss being
W - m (h_dis - h_suc); and the drift of the condenser's refrigerant charge
from t = 0 to those times, relative, the charge computed from the recorded
zone states with CoolProp (below, `charge`).

Writes DIR/envelope.csv (one row per point), DIR/envelope.md (the tables)
and DIR/envelope.png (which points run, settle or fail), and prints the
tables (with --direct-all, of the direct wiring; DIR/envelope_memory.csv,
.md and .png hold the memory-coupled runs of the same grid); DIR defaults to build/bench/envelope (build/bench/envelope_steady
with --steady). The default grid is coarse (108 points, a few minutes on 8
workers); --full runs 4 x 6 x 7 x 7 = 1176 points.
"""
import argparse
import csv
import ctypes
import json
import math
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent

FLUIDS = ["R134a", "R410A", "R32", "R290"]
COARSE = {"air_C": [20, 30, 45], "speed": [30, 60, 90], "opening": [0.15, 0.5, 1.0]}
FULL = {
    "air_C": [20, 25, 30, 35, 40, 45],
    "speed": [30, 40, 50, 60, 70, 80, 90],
    "opening": [0.15, 0.2, 0.3, 0.45, 0.5, 0.7, 1.0],
}
STOP = 120.0  # s simulated (the example's stop time)
STEP_FACTOR = 1.1  # the speed step at t = 60 s
STARTUP = 1.0  # s: a run that stops before its first second failed at start-up

# What the summary records at the end of each steady period.
COLUMNS = {
    "Ps": "compressor.0[0]",  # suction pressure, Pa
    "Pc": "condenser.1[1]",  # condensing (mean) pressure, Pa
    "dT_sh": "evaporator.0[10]",  # superheat, K
    "Q_tp": "evaporator.0[4]",  # two-phase zone heat, W
    "Q_sh": "evaporator.0[5]",  # superheated zone heat, W
    "W": "compressor.0[2]",  # compressor power, W
}
# With --steady: the Evaporator's zone code at the start, 2 where the
# equilibrium has the evaporator all two-phase (flooded: wet vapour at the
# compressor's suction).
ZONE_CODE = "evaporator.0[8]"
SETTLE_TIMES = (49.5, 59.5, 110.0, STOP)  # the last 10 s before the step, and of the run
PERIOD_ENDS = (59.5, STOP)  # the end of each steady period: before the step, and of the run
IMBALANCE_LIMIT = 1e-3  # an energy imbalance above this, relative, is a result not to trust

# With --steady: the signals of the cycle's energy balance and of the
# condenser's charge, at the ends of the steady periods (and the charge at
# the start as well).
BALANCE = {
    "m": "valve.0[0]",  # refrigerant flow, kg/s
    "h_dis": "compressor.0[1]",  # discharge enthalpy, J/kg
    "h_suc": "evaporator.0[9]",  # evaporator outlet (suction) enthalpy, J/kg
    "Q_c1": "condenser.0[12]",  # condenser heat to the air, vapour zone, W
    "Q_c2": "condenser.0[13]",  # two-phase zone, W
    "Q_c3": "condenser.0[14]",  # liquid zone, W
}
CHARGE = {
    "L1": "condenser.0[18]",  # vapour-zone length fraction as the outputs used it
    "gamma": "condenser.0[19]",  # mean void fraction of the two-phase zone
    "P": "condenser.1[1]",  # mean pressure, Pa
    "h3": "condenser.1[2]",  # liquid-zone enthalpy, J/kg
    "L3": "condenser.1[3]",  # liquid-zone length fraction
    "h_in": "condenser_inlet.0[2]",  # inlet enthalpy, J/kg
    "P_in": "condenser_inlet.0[3]",  # inlet pressure, Pa
}
CHARGE_TIMES = (0.0,) + PERIOD_ENDS
# The condenser's inner tube volume, m3: passes x tubes x tube length x the
# tube's cross-section (examples/cycle.json: 4 x 4 tubes of 0.7 m, 8 mm bore).
VOLUME = math.pi * 4 * 4 * 0.008 * 0.7 * 0.008 / 4
PATHS = [
    "blocks.compressor.parameters[1]",
    "blocks.condenser.parameters[1]",
    "blocks.valve.parameters[1]",
    "blocks.evaporator.parameters[1]",
    "blocks.condenser.inputs[1][0]",
    "blocks.speed.before",
    "blocks.speed.after",
    "blocks.opening.value",
]


# With --steady, the states the equilibrium is sought from, per point: the
# example's own (the R134a chiller's) where they fit, else the same
# temperatures in the point's refrigerant, the condensing temperature at
# least START_LIFT above the air (below the air no heat leaves the
# condenser, and the solver starts where the Condenser refuses). The
# example's values, in PATHS_START's order.
PATHS_START = [
    "blocks.condenser.parameters[3].Condenser_P_inicial",
    "blocks.condenser.parameters[3].Condenser_h3_inicial",
    "blocks.condenser_inlet.initial[2]",
    "blocks.condenser_inlet.initial[3]",
    "blocks.suction.initial",
]
EXAMPLE_START = {"fluid": "R134a", "P_c": 1011600.0, "h3": 249500.0, "h_in": 446300.0, "P_e": 292800.0}
START_LIFT = 8.0  # K: the least condensing temperature above the air of a start


def start_values(p, props):
    """The start of the equilibrium search at point p (PATHS_START's
    order): the example's values for its own refrigerant where its
    condensing temperature is START_LIFT above the air, else the example's
    evaporating temperature, liquid subcooling and discharge superheat in
    p's refrigerant at a condensing temperature of max(the example's, air +
    START_LIFT)."""
    e = EXAMPLE_START
    ex = (e["P_c"], e["h3"], e["h_in"], e["P_c"], e["P_e"])
    T_c_ex = props("T", "P", e["P_c"], "Q", 0, e["fluid"])
    T_air = p["air_C"] + 273.15
    if p["fluid"] == e["fluid"] and T_c_ex >= T_air + START_LIFT:
        return ex
    subcooling = T_c_ex - props("T", "P", e["P_c"], "H", e["h3"], e["fluid"])
    superheat = props("T", "P", e["P_c"], "H", e["h_in"], e["fluid"]) - props("T", "P", e["P_c"], "Q", 1, e["fluid"])
    T_e = props("T", "P", e["P_e"], "Q", 1, e["fluid"])
    fluid = p["fluid"]
    T_c = max(T_c_ex, T_air + START_LIFT)
    P_c = props("P", "T", T_c, "Q", 0, fluid)
    h3 = props("H", "P", P_c, "T", props("T", "P", P_c, "Q", 0, fluid) - subcooling, fluid)
    h_in = props("H", "P", P_c, "T", props("T", "P", P_c, "Q", 1, fluid) + superheat, fluid)
    P_e = props("P", "T", T_e, "Q", 1, fluid)
    v = (round(P_c), round(h3), round(h_in), round(P_c), round(P_e))
    if not all(math.isfinite(x) for x in v):
        sys.exit(f"envelope_bench: no start values for {p}: {v}")
    return v


def cases(grid):
    for fluid in FLUIDS:
        for air in grid["air_C"]:
            for speed in grid["speed"]:
                for opening in grid["opening"]:
                    yield {
                        "fluid": fluid,
                        "air_C": air,
                        "speed": speed,
                        "opening": opening,
                    }


def at(col, t):
    return col if t == STOP else f"{col}@{t:g}"


def outputs(steady=False):
    ys = []
    for col in COLUMNS.values():
        for t in SETTLE_TIMES:
            ys.append(at(col, t))
    if steady:
        for col in BALANCE.values():
            ys += [at(col, t) for t in PERIOD_ENDS if at(col, t) not in ys]
        for col in CHARGE.values():
            ys += [at(col, t) for t in CHARGE_TIMES if at(col, t) not in ys]
        ys.append(at(ZONE_CODE, 0.0))
    return ys


def property_function():
    """CoolProp's PropsSI: the .venv's Python package if it has one, else
    the build's own libCoolProp (the library the blocks use), or None."""
    try:
        import CoolProp.CoolProp as CP

        return CP.PropsSI, "CoolProp " + CP.get_global_param_string("version") + " (Python package)"
    except ImportError:
        pass
    lib_path = HERE / "build" / "Kelvarn_files" / "libCoolProp.so"
    try:
        lib = ctypes.CDLL(str(lib_path))
    except OSError:
        return None, f"no CoolProp (no Python package, no {lib_path})"
    f = lib.PropsSI
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_double, ctypes.c_char_p, ctypes.c_double,
                  ctypes.c_char_p]

    def props(out, n1, v1, n2, v2, fluid):
        return f(out.encode(), n1.encode(), v1, n2.encode(), v2, fluid.encode())

    return props, f"CoolProp through {lib_path.relative_to(HERE)}"


def charge(s, t, fluid, props):
    """The condenser's refrigerant charge, kg, from the recorded states at
    time t: M = V sum L_i rho_i over the vapour, two-phase and liquid zones,

      P_out = 2 P - P_in, P1 = P_in - L1 (P_in - P_out), P3 = P_out + L3 (P_in - P_out),
      vapour      rho((P1 + P_in) / 2, (h_v(P1) + h_in) / 2),
      two-phase   1 / ((1 - X) / rho_l(P3) + X / rho_v(P1)), X the quality of
                  the void fraction gamma at P by Thom's slip,
      liquid      rho((P3 + P_out) / 2, h3),

    NaN where a value is missing or a state is outside CoolProp's range."""
    v = {k: number(s, at(col, t)) for k, col in CHARGE.items()}
    if not all(math.isfinite(x) for x in v.values()):
        return math.nan
    L1, P, h3, L3, gamma, h_in, P_in = (v[k] for k in ("L1", "P", "h3", "L3", "gamma", "h_in", "P_in"))
    P_out = 2.0 * P - P_in
    dP = P_in - P_out
    P1, P3 = P_in - L1 * dP, P_out + L3 * dP
    h_v, rho_v = props("H", "P", P1, "Q", 1, fluid), props("D", "P", P1, "Q", 1, fluid)
    rho_l = props("D", "P", P3, "Q", 0, fluid)
    S = (props("D", "P", P, "Q", 1, fluid) / props("D", "P", P, "Q", 0, fluid)) ** 0.89 * (
        props("V", "P", P, "Q", 0, fluid) / props("V", "P", P, "Q", 1, fluid)) ** 0.18
    X = 1.0 / (1.0 + (1.0 - gamma) / (gamma * S))
    rho1 = props("D", "P", 0.5 * (P1 + P_in), "H", 0.5 * (h_v + h_in), fluid)
    rho2 = 1.0 / ((1.0 - X) / rho_l + X / rho_v)
    rho3 = props("D", "P", 0.5 * (P3 + P_out), "H", h3, fluid)
    M = VOLUME * (L1 * rho1 + (1.0 - L1 - L3) * rho2 + L3 * rho3)
    return M if math.isfinite(M) else math.nan


def energy_imbalance(s, t):
    """(Q_evap + W - Q_cond - Q_loss) / Q_cond at time t, with Q_loss =
    W - m (h_dis - h_suc), the compressor's heat loss."""
    g = {k: number(s, at(col, t)) for k, col in BALANCE.items()}
    Q_evap = number(s, at(COLUMNS["Q_tp"], t)) + number(s, at(COLUMNS["Q_sh"], t))
    W = number(s, at(COLUMNS["W"], t))
    Q_cond = g["Q_c1"] + g["Q_c2"] + g["Q_c3"]
    Q_loss = W - g["m"] * (g["h_dis"] - g["h_suc"])
    r = (Q_evap + W - Q_cond - Q_loss) / Q_cond if Q_cond else math.nan
    return r if math.isfinite(r) else math.nan


def why(message):
    """The error line of a failed run, and the warning before it, shortened;
    times ("at t = 0.536 s") are left out, so that like failures group."""
    message = re.sub(r"^(exit status \d+|timeout[^:]*): ", "", message)
    parts = [p.strip() for p in message.split(" | ") if p.strip()]
    error = next((p for p in parts if "model.json:" in p), parts[-1] if parts else message)
    error = error.split("model.json: ", 1)[-1]
    error = error.split(". Continuous states:", 1)[0]
    warning = next((p for p in parts if p.startswith("kelvarn: warning:")), "")
    m = re.search(TIMES, error)
    at = float(m.group(1)) if m else math.nan
    error = re.sub(TIMES, "at t = ...", error)
    return without_values(error), short_warning(warning), at


TIMES = r"at t = ([0-9.e+-]+) s"


def short_warning(line):
    """A block's warning line as the tables group it."""
    line = line.replace("kelvarn: warning: ", "").split(": the outputs computed", 1)[0]
    return without_values(re.sub(TIMES, "at t = ...", line).split(". Later calls", 1)[0])


def without_values(text):
    """The text with its measured values (a length fraction, a pressure in
    Pa, a step size, a percentage of the critical pressure) replaced by '#',
    so that like failures group in the tables; envelope.csv has the run's
    own message. Small integers stay: they name a state, an output element,
    a time limit."""
    text = re.sub(r"At t = \S+ and h = \S+,", "At t = ... and h = ...,", text)
    text = re.sub(r"(?<![\w.])-?\d+\.\d+(e[+-]?\d+)?(?![\w.])", "#", text)  # decimals
    text = re.sub(r"(?<![\w.])-?\d+(\.\d+)?e[+-]?\d+(?![\w.])", "#", text)  # 1e-05, 5.9e-13
    text = re.sub(r"(?<![\w.])-?\d{4,}(?![\w.])", "#", text)  # 4606224 Pa, 527275 J/kg
    return re.sub(r"(?<![\w.])\d+ %", "# %", text)


def steady_group(message):
    """The steady solver's message as the table groups it: without its
    values, and for a solve that did not converge, the last point a block
    refused (what stopped it) without the residual the solver was left
    with; envelope.csv has the whole message."""
    m = without_values(re.sub(r"after \d+ iterations", "after # iterations", message))
    if not m.startswith("no equilibrium found"):
        return m
    refused = m.split("; the last point a block refused: ", 1)
    if len(refused) == 2:
        return "no equilibrium found; the last point a block refused: " + refused[1]
    return "no equilibrium found, no point refused; the largest residual: " + m.split(": ", 1)[-1]


def number(row, key):
    try:
        return float(row[key])
    except (KeyError, TypeError, ValueError):
        return math.nan


def settled(row, before, after):
    """Suction and condensing pressure within 1e-3, superheat within 0.05 K."""
    for name in ("Ps", "Pc"):
        a, b = number(row, col_at(name, before)), number(row, col_at(name, after))
        if not (math.isfinite(a) and math.isfinite(b) and abs(b - a) <= 1e-3 * abs(b)):
            return False
    a, b = number(row, col_at("dT_sh", before)), number(row, col_at("dT_sh", after))
    return math.isfinite(a) and math.isfinite(b) and abs(b - a) <= 0.05


def col_at(name, t):
    return at(COLUMNS[name], t)


def steady_model(model, d):
    """A copy of the model in d with "start": "steady" among its solver
    settings. (The sweep takes a solver setting in a cases file as a number
    only, so the start goes into the model every case is made from.)"""
    text = Path(model).read_text()
    if re.search(r'"start"\s*:', text):
        sys.exit(f"envelope_bench: {model} already has a \"start\" setting; give a model without one")
    text, n = re.subn(r'("solver"\s*:\s*\{)', r'\1 "start": "steady",', text, count=1)
    if n != 1:
        sys.exit(f"envelope_bench: {model} has no \"solver\" section to start steady from")
    out = d / (Path(model).stem + "_steady.json")
    out.write_text(text)
    return out


def run_sweep(args, points, props=None, sub="cases", physical=False):
    """The sweep of `points` in DIR/sub; with `physical`, each point's
    equilibrium sought from start_values() instead of the example's states."""
    d = Path(args.dir)
    d.mkdir(parents=True, exist_ok=True)
    if not args.resume and (d / sub).exists():
        # The sweep would take finished cases as they are, whatever build
        # ran them: a benchmark of this build starts afresh.
        shutil.rmtree(d / sub)
    case_file = d / f"{sub}.csv"
    with open(case_file, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(PATHS + (PATHS_START if physical else []))
        for p in points:
            T = p["air_C"] + 273.15
            start = [str(int(x)) for x in start_values(p, props)] if physical else []
            w.writerow([p["fluid"]] * 4 + [f"{T:.2f}", p["speed"], f"{p['speed'] * STEP_FACTOR:g}", p["opening"]] + start)
    model = steady_model(args.model, d) if args.steady else args.model
    cmd = [str(args.kelvarn), "sweep", str(model), "--cases", str(case_file), "-d", str(d / sub),
           "--timeout", str(args.timeout)]
    if args.workers:
        cmd += ["--workers", str(args.workers)]
    for y in outputs(args.steady):
        cmd += ["-y", y]
    print("running:", " ".join(cmd), file=sys.stderr, flush=True)
    r = subprocess.run(cmd, cwd=HERE)
    if r.returncode not in (0, 1):  # 1: some case failed, which is what we measure
        sys.exit(f"envelope_bench: kelvarn sweep ended with exit status {r.returncode}")
    with open(d / sub / "summary.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    for row in rows:
        row.update(run_account(d / sub / row["case"]))
    if sub != "cases":
        for row in rows:
            row["case"] = f"{sub}/{row['case']}"
    return rows


# What `kelvarn run` says of itself on standard error (the sweep keeps it in
# the case's kelvarn.log): the start at equilibrium and the closing summary.
STEADY_LINE = re.compile(r"kelvarn: started at the equilibrium \(.*, ([0-9.]+) s\)$", re.M)
RUN_LINE = re.compile(r"^kelvarn: simulated .*, ([0-9.]+) s wall time", re.M)
WARNING_LINE = re.compile(r"^kelvarn: warning: .*$", re.M)


def run_account(case_dir):
    """The seconds the equilibrium's solve took and the run's own wall time,
    from the case's kelvarn.log (empty where it does not say)."""
    try:
        log = (Path(case_dir) / "kelvarn.log").read_text()
    except OSError:
        return {"steady_s": "", "run_s": "", "log_warning": ""}
    steady, run = STEADY_LINE.search(log), RUN_LINE.search(log)
    warning = WARNING_LINE.search(log)
    return {"steady_s": steady.group(1) if steady else "", "run_s": run.group(1) if run else "",
            "log_warning": warning.group(0) if warning else ""}


def sweep_points(args, points, props):
    """Without --steady, or with --example-start, every point from the
    example's states. With --steady, every point's equilibrium sought from
    its own refrigerant's start values, and the points whose equilibrium
    was not found from them sought again from the example's states, as a
    user would retry. Each point records which start it ran from ("start")."""
    own_first = args.steady and not args.example_start
    if own_first and props is None:
        sys.exit("envelope_bench: the points' own start values need CoolProp (give --example-start to start from "
                 "the example's states)")
    summary = run_sweep(args, points, props, physical=own_first)
    for p in points:
        p["start"] = "own" if own_first else "example"
    if not own_first:
        return summary
    again = [i for i, s in enumerate(summary) if not steady_start(s)[0]]
    if again:
        retried = run_sweep(args, [points[i] for i in again], props, "cases_example_start")
        if len(retried) != len(again):
            sys.exit(f"envelope_bench: the second sweep's summary has {len(retried)} rows for {len(again)} points")
        for i, s in zip(again, retried):
            summary[i] = s
            points[i]["start"] = "example"
    return summary


# The signals of the memory-coupled cycle that the directly wired one
# (examples/cycle_direct.json) has under another name: the condenser's inlet
# enthalpy and pressure are the compressor's discharge enthalpy and the
# condenser's own mean pressure there, without the memory block between.
DIRECT_SIGNALS = {"condenser_inlet.0[2]": "compressor.0[1]", "condenser_inlet.0[3]": "condenser.1[1]"}


def sweep_tools():
    """The sweep's own model and run functions (tools/kelvarn_sweep.py)."""
    sys.path.insert(0, str(HERE / "tools"))
    import kelvarn_sweep

    return kelvarn_sweep


def run_direct(args, ks, template, ys, s, p):
    """Point p, whose memory-coupled case gave the summary row s, run wired
    directly (--direct-model) from the equilibrium that case solved for:
    its summary row, or None where that equilibrium is not found again."""
    d = Path(args.dir)
    case = s["case"] if "/" in s["case"] else f"cases/{s['case']}"
    memory_case, case_dir = d / case, d / "direct" / case.replace("/", "_")
    case_dir.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(memory_case / "model.json", case_dir / "memory.json")
    library = case_dir / "Kelvarn_files"  # the plug-ins load it from the current folder, as in the sweep's cases
    if not library.exists():
        library.symlink_to(HERE / "Kelvarn_files")
    solve = ks.run_case(str(args.kelvarn), str(case_dir), [], args.timeout, steady_from="memory.json")
    if solve["status"] != "ok":
        print(f"envelope_bench: {case}: the memory-coupled model's equilibrium: {solve['message']}", file=sys.stderr)
        return None
    solved = ks.load_model(case_dir / "solved.json")
    with open(case_dir / "results.csv", newline="") as f:
        point = next(csv.DictReader(f))
    m = json.loads(json.dumps(template))
    values = [p["fluid"]] * 4 + [p["air_C"] + 273.15, p["speed"], p["speed"] * STEP_FACTOR, p["opening"]]
    for path, v in zip(PATHS, values):
        ks.set_path(m, path, v, args.direct_model)
    m["blocks"]["condenser"]["parameters"][3] = solved["blocks"]["condenser"]["parameters"][3]
    m["loops"]["start"] = {k: float(point[k]) for k in m["loops"]["start"]}
    m["solver"]["start"] = "steady"
    (case_dir / "model.json").write_text(json.dumps(m, indent=1) + "\n")
    rec = ks.run_case(str(args.kelvarn), str(case_dir), [], args.timeout)
    got, t_end, missing = ks.end_values(str(case_dir), ys)
    row = {"case": f"direct/{case.replace('/', '_')}", "status": rec["status"] if not missing else "failed",
           "message": rec["message"] or missing, "t_end": t_end if t_end is not None else "",
           "wall_s": rec["seconds"], **run_account(case_dir)}
    for y, (name, at) in zip(outputs(args.steady), ys):
        row[y] = got.get(name if at is None else f"{name}@{at:g}", "")
    print(f"envelope_bench: {p['fluid']} {p['air_C']} degC {p['speed']} rev/s {p['opening']} open, wired directly: "
          f"{row['status']} in {rec['seconds']:.1f} s{': ' + row['message'] if row['message'] else ''}",
          file=sys.stderr, flush=True)
    return row


def direct_retry(args, points, summary, every=False):
    """The points that started at their equilibrium and reached the time
    limit (with every: all points that started at their equilibrium), run
    again with the cycle wired directly (--direct-model): the memory
    blocks' one-step lag of the suction pressure and enthalpy is unstable
    where the evaporator's outlet enthalpy moves steeply with the suction
    pressure (a few kelvin of superheat), and the run creeps on in ever
    shorter steps; solving the loop at every evaluation has no lag. Each
    point starts at the equilibrium the memory-coupled model solved for it
    (`kelvarn steady` of its case's model.json: the condenser's states and
    mode, and the loop's start from the operating point), so both wirings
    hold the same charge. Their summary rows replace the memory-coupled
    ones, with "wiring": "direct"; --workers of them at a time."""
    from concurrent.futures import ThreadPoolExecutor

    ks = sweep_tools()
    retried = [i for i, s in enumerate(summary)
               if steady_start(s)[0] and (every or s["status"] == "timeout")]
    for p in points:
        p.setdefault("wiring", "memory")
    if not retried:
        return summary
    what = "started at their equilibrium" if every else "reached the time limit"
    print(f"envelope_bench: {len(retried)} points {what}; running them wired directly", file=sys.stderr, flush=True)
    template = ks.load_model(args.direct_model)
    ys = [(DIRECT_SIGNALS.get(y.split("@")[0], y.split("@")[0]), float(y.split("@")[1]) if "@" in y else None)
          for y in outputs(args.steady)]
    with ThreadPoolExecutor(max_workers=args.workers) as pool:
        rows = list(pool.map(lambda i: run_direct(args, ks, template, ys, summary[i], points[i]), retried))
    for i, row in zip(retried, rows):
        if row is None:
            continue
        summary[i] = row
        points[i]["wiring"] = "direct"
    return summary


STEADY_FAILURE = "cannot start at the equilibrium: "


def steady_start(s):
    """Whether the start at equilibrium succeeded, and the solver's message
    (one line, without the file name) where it did not."""
    message = s.get("message", "") or ""
    if STEADY_FAILURE not in message:
        return True, ""
    m = message.split(STEADY_FAILURE, 1)[1].split(" | ")[0]
    # The host's general advice after the diagnosis is the same for all.
    return False, m.split(" (nothing was written", 1)[0].split(". Check that the inputs", 1)[0].strip()


def evaluate(points, summary, steady=False, props=None):
    rows = []
    for p, s in zip(points, summary):
        ok = s["status"] == "ok"
        wall = number(s, "wall_s")
        t_end = number(s, "t_end")
        started, steady_why = steady_start(s) if steady else (True, "")
        if not started:
            error, warning, failed_at = "", "", 0.0
        else:
            error, warning, failed_at = ("", "", math.nan) if ok else why(s.get("message", ""))
        if not ok and not math.isfinite(failed_at):
            failed_at = t_end
        if s["status"] == "timeout" and not warning:
            # Stopped from outside: the run's own first warning, from its log.
            warning = short_warning(s.get("log_warning", ""))
        r = dict(p)
        r.update(
            status=s["status"],
            t_end=t_end,
            failed_at_s=failed_at,
            wall_s=wall,
            rtf=STOP / wall if ok and wall > 0 else math.nan,
            steady_s=number(s, "steady_s"),
            run_rtf=STOP / number(s, "run_s") if ok and number(s, "run_s") > 0 else math.nan,
            settled_before_step=ok and settled(s, 49.5, 59.5),
            settled_at_end=ok and settled(s, 110.0, STOP),
            Ps_bar=number(s, col_at("Ps", STOP)) / 1e5,
            Pc_bar=number(s, col_at("Pc", STOP)) / 1e5,
            superheat_K=number(s, col_at("dT_sh", STOP)),
            capacity_W=number(s, col_at("Q_tp", STOP)) + number(s, col_at("Q_sh", STOP)),
            power_W=number(s, col_at("W", STOP)),
            failure=error,
            warning=warning,
            case=s["case"],
        )
        if steady:
            r.update(steady_started=started, steady_failure=steady_why,
                     flooded_at_start=started and number(s, at(ZONE_CODE, 0.0)) == 2)
            for t in PERIOD_ENDS:
                r[f"energy_imbalance_{t:g}s"] = energy_imbalance(s, t) if ok else math.nan
            M = {t: charge(s, t, p["fluid"], props) if ok and props else math.nan for t in CHARGE_TIMES}
            r["charge_0s_kg"] = M[0.0]
            for t in PERIOD_ENDS:
                r[f"charge_drift_{t:g}s"] = (M[t] - M[0.0]) / M[0.0] if M[0.0] else math.nan
        rows.append(r)
    return rows


def fmt(x, digits=2):
    return "" if not isinstance(x, float) or not math.isfinite(x) else f"{x:.{digits}f}"


def largest(values):
    """The largest magnitude of the finite values, and how many there are."""
    v = [abs(x) for x in values if math.isfinite(x)]
    return (f"{max(v):.1e}" if v else ""), len(v)


def median(values):
    v = sorted(values)
    n = len(v)
    return (v[n // 2] if n % 2 else 0.5 * (v[n // 2 - 1] + v[n // 2])) if n else math.nan


def tables(rows, steady=False, charge_source="", direct_all=False):
    out = []
    if steady:
        out.append("| refrigerant | points | started at equilibrium (of which from the example's states) | ran to 120 s | "
                   "settled (before step, at end) | failed in the first 1 s | failed later | "
                   "real-time factor, median (min to max) | the run alone | equilibrium's solve s, median (max) | "
                   "energy imbalance, largest (59.5 s, 120 s) | charge drift from t = 0, largest (59.5 s, 120 s) |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    else:
        out.append("| refrigerant | points | ran to 120 s | settled (before step, at end) | failed at start-up (before 1 s) | "
                   "failed later | real-time factor, median (min to max) |")
        out.append("|---|---:|---:|---:|---:|---:|---:|")
    for fluid in FLUIDS:
        rs = [r for r in rows if r["fluid"] == fluid]
        ran = [r for r in rs if r["status"] == "ok"]
        began = [r for r in rs if r.get("steady_started", True)]
        start = [r for r in began if r["status"] != "ok" and r["failed_at_s"] < STARTUP]
        later = [r for r in began if r["status"] != "ok" and not r["failed_at_s"] < STARTUP]
        sb = sum(r["settled_before_step"] for r in ran)
        se = sum(r["settled_at_end"] for r in ran)
        rtf = sorted(r["rtf"] for r in ran if math.isfinite(r["rtf"]))
        rtf_s = f"{median(rtf):.0f} ({rtf[0]:.0f} to {rtf[-1]:.0f})" if rtf else ""
        run = sorted(r["run_rtf"] for r in ran if math.isfinite(r.get("run_rtf", math.nan)))
        run_s = f"{median(run):.0f} ({run[0]:.0f} to {run[-1]:.0f})" if run else ""
        solve = sorted(r["steady_s"] for r in ran if math.isfinite(r.get("steady_s", math.nan)))
        solve_s = f"{median(solve):.2f} ({solve[-1]:.1f})" if solve else ""
        if steady:
            e = [largest(r[f"energy_imbalance_{t:g}s"] for r in ran)[0] for t in PERIOD_ENDS]
            m = [largest(r[f"charge_drift_{t:g}s"] for r in ran)[0] for t in PERIOD_ENDS]
            example = sum(1 for r in began if r.get("start") == "example")
            out.append(f"| {fluid} | {len(rs)} | {len(began)} ({example}) | {len(ran)} | {sb}, {se} | {len(start)} | "
                       f"{len(later)} | {rtf_s} | {run_s} | {solve_s} | {', '.join(e) if ran else ''} | "
                       f"{', '.join(m) if ran and charge_source else ''} |")
        else:
            out.append(f"| {fluid} | {len(rs)} | {len(ran)} | {sb}, {se} | {len(start)} | {len(later)} | {rtf_s} |")
    if steady:
        direct = [r for r in rows if r.get("wiring") == "direct"]
        if direct:
            out.append("")
            why = ("every point that started at its equilibrium, from the equilibrium of the memory-coupled model"
                   if direct_all else "they reached the time limit with the memory blocks")
            out.append(f"Wired directly ({why}): {len(direct)} points, "
                       f"{sum(r['status'] == 'ok' for r in direct)} of them ran to 120 s; marked \"direct\" below.")
        out.append("")
        out.append("Energy imbalance: (evaporator heat + compressor power - condenser air-side heat - compressor loss) / "
                   "condenser heat, the loss W - m (h_dis - h_suc). Charge drift: (M(t) - M(0)) / M(0), the condenser's "
                   "charge M from its recorded zone states, "
                   + (f"with {charge_source}." if charge_source else "not computed: no CoolProp here."))
        failed = [r for r in rows if not r["steady_started"]]
        if failed:
            out.append("")
            out.append("Why the start at equilibrium failed (the solver's message):")
            out.append("")
            out.append("| refrigerant | points | message |")
            out.append("|---|---:|---|")
            groups = {}
            for r in failed:
                key = (r["fluid"], steady_group(r["steady_failure"]))
                groups.setdefault(key, []).append(r)
            for (fluid, msg), rs in sorted(groups.items()):
                out.append(f"| {fluid} | {len(rs)} | {msg} |")
    out.append("")
    out.append("Why points fail (first error of the run; the warning before it):")
    out.append("")
    if steady:
        began = [r for r in rows if r["steady_started"]]
        flooded = [r for r in began if r["flooded_at_start"]]
        out.append(f"Of the {len(began)} points started at equilibrium, {len(flooded)} start with the evaporator flooded "
                   f"(all two-phase, wet vapour at the compressor's suction; zone code 2 at t = 0), and "
                   f"{sum(r['status'] == 'ok' for r in flooded)} of those run to 120 s.")
        out.append("")
    flood_head = " flooded at the start |" if steady else ""
    out.append("| refrigerant | points | stopped | error | warning |" + flood_head)
    out.append("|---|---:|---|---|---|" + ("---:|" if steady else ""))
    reasons = {}
    for r in rows:
        if r["status"] == "ok" or not r.get("steady_started", True):
            continue
        key = (r["fluid"], "start-up" if r["failed_at_s"] < STARTUP else "later", r["failure"], r["warning"])
        reasons.setdefault(key, []).append(r)
    for (fluid, when, error, warning), rs in sorted(reasons.items()):
        ts = [r["failed_at_s"] for r in rs]
        span = f"{when}, t = {min(ts):.3g} to {max(ts):.3g} s" if min(ts) != max(ts) else f"{when}, t = {ts[0]:.3g} s"
        flood = f" {sum(r['flooded_at_start'] for r in rs)} |" if steady else ""
        out.append(f"| {fluid} | {len(rs)} | {span} | {error} | {warning} |" + flood)
    out.append("")
    out.append("Points that ran (end of the run, after the speed step):")
    out.append("")
    extra = " energy imbalance (59.5 s, 120 s) | charge kg | charge drift (59.5 s, 120 s) |" if steady else ""
    out.append("| refrigerant | air degC | speed rev/s | opening | real-time factor (the run alone) | settled (before, end) | "
               "suction bar | condensing bar | superheat K | capacity W | power W |" + extra)
    out.append("|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|" + ("---:|---:|---:|" if steady else ""))
    sci = lambda x: f"{x:.1e}" if math.isfinite(x) else ""
    for r in rows:
        if r["status"] != "ok":
            continue
        line = (
            f"| {r['fluid']} | {r['air_C']} | {r['speed']} | {r['opening']}"
            f"{' (direct)' if r.get('wiring') == 'direct' else ''} | {fmt(r['rtf'], 0)} ({fmt(r['run_rtf'], 0)}) | "
            f"{'yes' if r['settled_before_step'] else 'no'}, {'yes' if r['settled_at_end'] else 'no'} | "
            f"{fmt(r['Ps_bar'], 3)} | {fmt(r['Pc_bar'], 3)} | {fmt(r['superheat_K'])} | {fmt(r['capacity_W'], 0)} | "
            f"{fmt(r['power_W'], 0)} |")
        if steady:
            line += (f" {', '.join(sci(r[f'energy_imbalance_{t:g}s']) for t in PERIOD_ENDS)} | "
                     f"{fmt(r['charge_0s_kg'], 4)} | {', '.join(sci(r[f'charge_drift_{t:g}s']) for t in PERIOD_ENDS)} |")
        out.append(line)
    return "\n".join(out) + "\n"


def picture(rows, grid, path, steady=False, model="examples/cycle.json"):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("envelope_bench: no matplotlib here, no picture", file=sys.stderr)
        return False
    airs = grid["air_C"]
    fig, axes = plt.subplots(len(FLUIDS), len(airs), figsize=(2.6 * len(airs), 2.4 * len(FLUIDS)),
                             sharex=True, sharey=True, squeeze=False)
    colours = {"settled": "tab:green", "ran": "tab:orange", "start": "tab:red", "later": "tab:purple",
               "no equilibrium": "tab:gray", "unbalanced": "black"}
    for i, fluid in enumerate(FLUIDS):
        for j, air in enumerate(airs):
            ax = axes[i][j]
            for r in rows:
                if r["fluid"] != fluid or r["air_C"] != air:
                    continue
                if r["status"] == "ok" and steady and not all(
                        abs(r[f"energy_imbalance_{t:g}s"]) <= IMBALANCE_LIMIT for t in PERIOD_ENDS):
                    kind = "unbalanced"
                elif r["status"] == "ok":
                    kind = "settled" if r["settled_at_end"] else "ran"
                elif not r.get("steady_started", True):
                    kind = "no equilibrium"
                else:
                    kind = "start" if r["failed_at_s"] < STARTUP else "later"
                xy = (grid["speed"].index(r["speed"]), grid["opening"].index(r["opening"]))
                ax.scatter(*xy, c=colours[kind], s=60, marker="s")
                if r["status"] == "ok" and math.isfinite(r["rtf"]):
                    ax.annotate(f"{r['rtf']:.0f}", xy, fontsize=6, xytext=(0, 5), textcoords="offset points",
                                ha="center")
            if i == 0:
                ax.set_title(f"air {air} degC", fontsize=9)
            if j == 0:
                ax.set_ylabel(f"{fluid}\nvalve opening (-)", fontsize=8)
            if i == len(FLUIDS) - 1:
                ax.set_xlabel("speed before the step (rev/s)", fontsize=8)
            ax.set_xticks(range(len(grid["speed"])), [f"{v:g}" for v in grid["speed"]], fontsize=7)
            ax.set_yticks(range(len(grid["opening"])), [f"{v:g}" for v in grid["opening"]], fontsize=7)
            ax.set_xlim(-0.6, len(grid["speed"]) - 0.4)
            ax.set_ylim(-0.6, len(grid["opening"]) - 0.2)
    kinds = [("ran and settled", colours["settled"]), ("ran, not settled at 120 s", colours["ran"]),
             ("failed in the first 1 s" if steady else "failed at start-up", colours["start"]),
             ("failed during the run", colours["later"])]
    if steady:
        kinds += [("ran, energy imbalance above 1e-3", colours["unbalanced"]),
                  ("no equilibrium to start from", colours["no equilibrium"])]
    handles = [plt.Line2D([], [], marker="s", ls="", c=c, label=l) for l, c in kinds]
    fig.legend(handles=handles, loc="lower center", ncol=3 if steady else 4, fontsize=8)
    start = "each point started at its equilibrium" if steady else "from the example's states"
    fig.suptitle(f"{model} over the envelope, {start}\n"
                 "(numbers: real-time factor, with every worker of the sweep busy)", fontsize=10)
    fig.tight_layout(rect=(0, 0.06 if steady else 0.04, 1, 0.96))
    fig.savefig(path, dpi=110)
    return True


def rel(path):
    """A model's path as the tables name it: relative to the repository
    where it lies inside."""
    p = Path(path).resolve()
    return str(p.relative_to(HERE)) if HERE in p.parents else str(path)


def write_grid(stem, rows, grid, steady, charge_source, direct_all, model):
    """STEM.csv (one row per point), STEM.md (the tables) and STEM.png (the
    picture) of one grid; returns the tables."""
    with open(stem.with_suffix(".csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)
    text = tables(rows, steady, charge_source, direct_all)
    stem.with_suffix(".md").write_text(text)
    if picture(rows, grid, stem.with_suffix(".png"), steady, model):
        print(f"picture: {stem.with_suffix('.png')}", file=sys.stderr)
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--full", action="store_true", help="the full grid (1176 points) instead of the coarse one")
    ap.add_argument("--steady", action="store_true",
                    help='start every point at its equilibrium ("start": "steady"); adds the energy balance and '
                         "the condenser's charge drift")
    ap.add_argument("--example-start", action="store_true",
                    help="with --steady: seek every equilibrium from the example's states only (by default from "
                         "the example's temperatures in the point's refrigerant, condensing at least 8 K above the "
                         "air, and a point whose equilibrium is not found from them again from the example's states)")
    ap.add_argument("--workers", type=int, default=8, help="workers of the sweep's local cluster (default 8)")
    ap.add_argument("--dir", help="where the sweep runs (default build/bench/envelope, "
                                  "build/bench/envelope_steady with --steady)")
    ap.add_argument("--model", default=str(HERE / "examples" / "cycle.json"))
    ap.add_argument("--direct-model", default=str(HERE / "examples" / "cycle_direct.json"),
                    help="with --steady: the same cycle wired without memory blocks, for the points that reach the "
                         "time limit (default examples/cycle_direct.json)")
    ap.add_argument("--memory-only", action="store_true",
                    help="with --steady: leave the points that reach the time limit as they are (by default they run "
                         "again wired directly, from the equilibrium the memory-coupled model found)")
    ap.add_argument("--direct-all", action="store_true",
                    help="with --steady: run every point that starts at its equilibrium wired directly as well, "
                         "from that equilibrium; its rows then hold the direct wiring's results (a grid run "
                         "without this option gives the memory-coupled ones)")
    ap.add_argument("--only", action="append", metavar="FLUID:AIR:SPEED:OPENING",
                    help="only this point of the grid (repeatable), e.g. R134a:40:50:0.7")
    ap.add_argument("--kelvarn", default=str(HERE / "build" / "kelvarn"))
    ap.add_argument("--timeout", type=float, default=60, help="seconds a point may run (default 60)")
    ap.add_argument("--resume", action="store_true",
                    help="keep the points an interrupted run of this benchmark finished (same build only)")
    args = ap.parse_args()
    if not Path(args.kelvarn).exists():
        sys.exit(f"envelope_bench: no kelvarn program at {args.kelvarn} (build first, or give --kelvarn)")
    if args.dir is None:
        args.dir = str(HERE / "build" / "bench" / ("envelope_steady" if args.steady else "envelope"))
    props, charge_source = property_function() if args.steady else (None, "")
    if args.steady and props is None:
        print(f"envelope_bench: {charge_source}: no charge drift", file=sys.stderr)
        charge_source = ""
    grid = FULL if args.full else COARSE
    points = list(cases(grid))
    if args.only:
        wanted = set()
        for text in args.only:
            parts = text.split(":")
            try:
                wanted.add((parts[0], float(parts[1]), float(parts[2]), float(parts[3])))
            except (IndexError, ValueError):
                sys.exit(f"envelope_bench: --only {text}: give FLUID:AIR:SPEED:OPENING, e.g. R134a:40:50:0.7")
        points = [p for p in points if (p["fluid"], p["air_C"], p["speed"], p["opening"]) in wanted]
        found = {(p["fluid"], p["air_C"], p["speed"], p["opening"]) for p in points}
        if wanted - found:
            sys.exit(f"envelope_bench: --only: not points of the {'full' if args.full else 'coarse'} grid: "
                     + ", ".join(":".join(f"{v:g}" if isinstance(v, float) else v for v in w) for w in sorted(wanted - found)))
    summary = sweep_points(args, points, props)
    if len(summary) != len(points):
        sys.exit(f"envelope_bench: the sweep's summary has {len(summary)} rows for {len(points)} points")
    d = Path(args.dir)
    if args.steady and args.direct_all:
        # Both wirings from the one run: the memory-coupled rows before the
        # direct ones replace them.
        rows = evaluate([dict(p, wiring="memory") for p in points], summary, True, props)
        write_grid(d / "envelope_memory", rows, grid, True, charge_source, False, rel(args.model))
    if args.steady and not args.memory_only:
        summary = direct_retry(args, points, summary, every=args.direct_all)
    rows = evaluate(points, summary, args.steady, props)
    model = rel(args.model)
    if args.steady and args.direct_all:
        model = f"{rel(args.direct_model)}, the cycle wired directly"
    text = write_grid(d / "envelope", rows, grid, args.steady, charge_source, args.direct_all, model)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
