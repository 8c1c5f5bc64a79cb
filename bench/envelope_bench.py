#!/usr/bin/env python3
"""The closed cycle over its operating envelope, through `kelvarn sweep`.

    .venv/bin/python bench/envelope_bench.py [--full] [--workers N] [--dir DIR]

examples/cycle.json with, in every case, the refrigerant of all four blocks
(R134a, R410A, R32, R290), the air entering the condenser (20 to 45 degC),
the compressor speed (30 to 90 rev/s, stepped up by 10 % at t = 60 s, as the
example steps it) and the valve opening (0.15 to 1). Every case starts from
the example's own states (its condenser state and memories are those of the
R134a chiller at 30 degC air); a start at equilibrium is not available yet.

Per point: whether it ran to 120 s, and if not where it stopped and why
(the first error line of its run, with the warning before it); whether it
settled before the speed step and at the end (suction and condensing
pressure within 1e-3 and superheat within 0.05 K over the last 10 s of each
period); its real-time factor (120 s simulated over the case's wall time,
process start included); the end values (suction and condensing pressure,
superheat, capacity, power).

Writes DIR/envelope.csv (one row per point), DIR/envelope.md (the tables)
and DIR/envelope.png (which points run, settle or fail), and prints the
tables. The default grid is coarse (108 points, a few minutes on 8
workers); --full runs 4 x 6 x 7 x 7 = 1176 points.
"""
import argparse
import csv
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
SETTLE_TIMES = (49.5, 59.5, 110.0, STOP)  # the last 10 s before the step, and of the run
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


def outputs():
    ys = []
    for col in COLUMNS.values():
        for t in SETTLE_TIMES:
            ys.append(col if t == STOP else f"{col}@{t:g}")
    return ys


def why(message):
    """The error line of a failed run, and the warning before it, shortened;
    times ("at t = 0.536 s") are left out, so that like failures group."""
    message = re.sub(r"^(exit status \d+|timeout[^:]*): ", "", message)
    parts = [p.strip() for p in message.split(" | ") if p.strip()]
    error = next((p for p in parts if "model.json:" in p), parts[-1] if parts else message)
    error = error.split("model.json: ", 1)[-1]
    error = error.split(". Continuous states:", 1)[0]
    warning = next((p for p in parts if p.startswith("kelvarn: warning:")), "")
    if warning:
        warning = warning.replace("kelvarn: warning: ", "").split(": the outputs computed", 1)[0]
    times = r"at t = ([0-9.e+-]+) s"
    m = re.search(times, error)
    at = float(m.group(1)) if m else math.nan
    warning = re.sub(times, "at t = ...", warning)
    # The warning's numbers (a length fraction, the inputs of a call) stay in
    # envelope.csv; the table groups like warnings.
    warning = re.sub(r"(?<![\w.])-?\d+\.\d+(e[+-]?\d+)?", "#", warning.split(". Later calls", 1)[0])
    return re.sub(times, "at t = ...", error), warning, at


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
    col = COLUMNS[name]
    return col if t == STOP else f"{col}@{t:g}"


def run_sweep(args, points):
    d = Path(args.dir)
    d.mkdir(parents=True, exist_ok=True)
    if not args.resume and (d / "cases").exists():
        # The sweep would take finished cases as they are, whatever build
        # ran them: a benchmark of this build starts afresh.
        shutil.rmtree(d / "cases")
    case_file = d / "cases.csv"
    with open(case_file, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(PATHS)
        for p in points:
            T = p["air_C"] + 273.15
            w.writerow([p["fluid"]] * 4 + [f"{T:.2f}", p["speed"], f"{p['speed'] * STEP_FACTOR:g}", p["opening"]])
    cmd = [str(args.kelvarn), "sweep", str(args.model), "--cases", str(case_file), "-d", str(d / "cases"),
           "--timeout", str(args.timeout)]
    if args.workers:
        cmd += ["--workers", str(args.workers)]
    for y in outputs():
        cmd += ["-y", y]
    print("running:", " ".join(cmd), file=sys.stderr, flush=True)
    r = subprocess.run(cmd, cwd=HERE)
    if r.returncode not in (0, 1):  # 1: some case failed, which is what we measure
        sys.exit(f"envelope_bench: kelvarn sweep ended with exit status {r.returncode}")
    with open(d / "cases" / "summary.csv", newline="") as f:
        return list(csv.DictReader(f))


def evaluate(points, summary):
    rows = []
    for p, s in zip(points, summary):
        ok = s["status"] == "ok"
        wall = number(s, "wall_s")
        t_end = number(s, "t_end")
        error, warning, failed_at = ("", "", math.nan) if ok else why(s.get("message", ""))
        if not ok and not math.isfinite(failed_at):
            failed_at = t_end
        r = dict(p)
        r.update(
            status=s["status"],
            t_end=t_end,
            failed_at_s=failed_at,
            wall_s=wall,
            rtf=STOP / wall if ok and wall > 0 else math.nan,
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
        rows.append(r)
    return rows


def fmt(x, digits=2):
    return "" if not isinstance(x, float) or not math.isfinite(x) else f"{x:.{digits}f}"


def tables(rows):
    out = []
    out.append("| refrigerant | points | ran to 120 s | settled (before step, at end) | failed at start-up (before 1 s) | failed later | "
               "real-time factor, median (min to max) |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for fluid in FLUIDS:
        rs = [r for r in rows if r["fluid"] == fluid]
        ran = [r for r in rs if r["status"] == "ok"]
        start = [r for r in rs if r["status"] != "ok" and r["failed_at_s"] < STARTUP]
        later = [r for r in rs if r["status"] != "ok" and not r["failed_at_s"] < STARTUP]
        sb = sum(r["settled_before_step"] for r in ran)
        se = sum(r["settled_at_end"] for r in ran)
        rtf = sorted(r["rtf"] for r in ran if math.isfinite(r["rtf"]))
        rtf_s = f"{rtf[len(rtf) // 2]:.0f} ({rtf[0]:.0f} to {rtf[-1]:.0f})" if rtf else ""
        out.append(f"| {fluid} | {len(rs)} | {len(ran)} | {sb}, {se} | {len(start)} | {len(later)} | {rtf_s} |")
    out.append("")
    out.append("Why points fail (first error of the run; the warning before it):")
    out.append("")
    out.append("| refrigerant | points | stopped | error | warning |")
    out.append("|---|---:|---|---|---|")
    reasons = {}
    for r in rows:
        if r["status"] == "ok":
            continue
        key = (r["fluid"], "start-up" if r["failed_at_s"] < STARTUP else "later", r["failure"], r["warning"])
        reasons.setdefault(key, []).append(r["failed_at_s"])
    for (fluid, when, error, warning), ts in sorted(reasons.items()):
        span = f"{when}, t = {min(ts):.3g} to {max(ts):.3g} s" if min(ts) != max(ts) else f"{when}, t = {ts[0]:.3g} s"
        out.append(f"| {fluid} | {len(ts)} | {span} | {error} | {warning} |")
    out.append("")
    out.append("Points that ran (end of the run, after the speed step):")
    out.append("")
    out.append("| refrigerant | air degC | speed rev/s | opening | real-time factor | settled (before, end) | "
               "suction bar | condensing bar | superheat K | capacity W | power W |")
    out.append("|---|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|")
    for r in rows:
        if r["status"] != "ok":
            continue
        out.append(
            f"| {r['fluid']} | {r['air_C']} | {r['speed']} | {r['opening']} | {fmt(r['rtf'], 0)} | "
            f"{'yes' if r['settled_before_step'] else 'no'}, {'yes' if r['settled_at_end'] else 'no'} | "
            f"{fmt(r['Ps_bar'], 3)} | {fmt(r['Pc_bar'], 3)} | {fmt(r['superheat_K'])} | {fmt(r['capacity_W'], 0)} | "
            f"{fmt(r['power_W'], 0)} |")
    return "\n".join(out) + "\n"


def picture(rows, grid, path):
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
    colours = {"settled": "tab:green", "ran": "tab:orange", "start": "tab:red", "later": "tab:purple"}
    for i, fluid in enumerate(FLUIDS):
        for j, air in enumerate(airs):
            ax = axes[i][j]
            for r in rows:
                if r["fluid"] != fluid or r["air_C"] != air:
                    continue
                if r["status"] == "ok":
                    kind = "settled" if r["settled_at_end"] else "ran"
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
    handles = [plt.Line2D([], [], marker="s", ls="", c=c, label=l) for l, c in (
        ("ran and settled", colours["settled"]), ("ran, not settled at 120 s", colours["ran"]),
        ("failed at start-up", colours["start"]), ("failed during the run", colours["later"]))]
    fig.legend(handles=handles, loc="lower center", ncol=4, fontsize=8)
    fig.suptitle("examples/cycle.json over the envelope, from the example's states "
                 "(numbers: real-time factor, with every worker of the sweep busy)", fontsize=10)
    fig.tight_layout(rect=(0, 0.04, 1, 0.97))
    fig.savefig(path, dpi=110)
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--full", action="store_true", help="the full grid (1176 points) instead of the coarse one")
    ap.add_argument("--workers", type=int, default=8, help="workers of the sweep's local cluster (default 8)")
    ap.add_argument("--dir", default=str(HERE / "build" / "bench" / "envelope"), help="where the sweep runs")
    ap.add_argument("--model", default=str(HERE / "examples" / "cycle.json"))
    ap.add_argument("--kelvarn", default=str(HERE / "build" / "kelvarn"))
    ap.add_argument("--timeout", type=float, default=300, help="seconds a point may run (default 300)")
    ap.add_argument("--resume", action="store_true",
                    help="keep the points an interrupted run of this benchmark finished (same build only)")
    args = ap.parse_args()
    if not Path(args.kelvarn).exists():
        sys.exit(f"envelope_bench: no kelvarn program at {args.kelvarn} (build first, or give --kelvarn)")
    grid = FULL if args.full else COARSE
    points = list(cases(grid))
    summary = run_sweep(args, points)
    if len(summary) != len(points):
        sys.exit(f"envelope_bench: the sweep's summary has {len(summary)} rows for {len(points)} points")
    rows = evaluate(points, summary)
    d = Path(args.dir)
    with open(d / "envelope.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)
    text = tables(rows)
    (d / "envelope.md").write_text(text)
    print(text)
    if picture(rows, grid, d / "envelope.png"):
        print(f"picture: {d / 'envelope.png'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
