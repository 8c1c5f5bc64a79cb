#!/usr/bin/env python3
"""The operating point of a cycle (examples/cycle.json by default) by
`kelvarn steady` against simulating until it stops moving:

  1. the time of `kelvarn steady MODEL`, start-up and solving apart (as it
     reports them), median and spread over N runs;
  2. the simulated time a run of the same model, with its inputs held at
     their start values, needs before every watched signal stays within
     EPS (relative) of its value at the end of a long run, for several EPS;
     and the wall time of a run of that length, the same way; the ratio of
     the two solving times;
  3. the agreement of the steady solution with the end of the long run
     (the largest relative difference over the watched signals).

    .venv/bin/python bench/steady_bench.py [--build-dir DIR] [--model M.json]
        [--runs N] [--long T]

Steady solves and runs alternate, one pair per repetition, so that both see
the same load on a shared machine. Prints Markdown tables.
"""

import argparse
import csv
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
from kelvarn_sweep import load_model  # noqa: E402  (reads models with comments)

SOLVED = re.compile(r"solved in (\d+) Newton iterations, (\d+) evaluations of the blocks, (\S+) s \((\S+) s start-up, (\S+) s solving\)")
RUN = re.compile(r"simulated .* rows, (\S+) s wall time")
SIGNAL = re.compile(r"^  (\S+)\s+([-+0-9.eE]+|nan|-?inf)$")

# What an engineer reads of an operating point: pressures, flow, heat
# flows, power, superheat and subcooling, the condenser's states.
WATCHED = ["compressor.0[0]", "compressor.0[1]", "compressor.0[2]", "valve.0[0]", "condenser.1[1]", "condenser.1[2]",
           "condenser.1[3]", "condenser.0[2]", "condenser.0[3]", "evaporator.0[4]", "evaporator.0[5]",
           "evaporator.0[10]"]
EPSILONS = [1e-3, 1e-4, 1e-5]
# The liquid zone's length and the subcooling drift with the condenser's
# charge imbalance (host/README.md): the second table leaves them out.
DRIFTING = {"condenser.1[3]", "condenser.0[2]"}


def fail(msg):
    print(f"steady_bench: {msg}", file=sys.stderr)
    sys.exit(2)


def run(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if p.returncode != 0:
        fail(f"{' '.join(cmd)} failed ({p.returncode}): {p.stderr.strip()}")
    return p


def held_inputs(model, stop_time):
    """The model with every step block held at its value before the step,
    its stop time and output interval for a long run, every watched signal
    recorded."""
    m = json.loads(json.dumps(model))
    for name, b in m["blocks"].items():
        if b.get("type") == "step":
            m["blocks"][name] = {"type": "constant", "value": b["before"]}
    m["solver"] = {"stop_time": stop_time, "output_interval": 0.5}
    m.pop("fmu", None)
    m.pop("record", None)
    return m


def median_spread(values):
    values = sorted(values)
    q = statistics.quantiles(values, n=4) if len(values) >= 4 else [values[0], statistics.median(values), values[-1]]
    return statistics.median(values), q[0], q[-1]


def fmt(values, unit="s", digits=3):
    med, lo, hi = median_spread(values)
    return f"{med:.{digits}f} {unit} ({lo:.{digits}f}–{hi:.{digits}f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--model", default=os.path.join(ROOT, "examples", "cycle.json"))
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--long", type=float, default=600.0, help="simulated seconds of the reference run")
    a = ap.parse_args()
    kelvarn = os.path.join(a.build_dir, "kelvarn")
    library = os.path.join(a.build_dir, "Kelvarn_files")
    if not os.path.exists(kelvarn):
        fail(f"no {kelvarn}: build first")

    with tempfile.TemporaryDirectory(prefix="steady_bench_") as work:
        os.symlink(library, os.path.join(work, "Kelvarn_files"))
        model = load_model(a.model)
        long_path = os.path.join(work, "long.json")
        with open(long_path, "w") as f:
            json.dump(held_inputs(model, a.long), f)

        # The reference: a long run, and the steady solution of the same model.
        run([kelvarn, "run", long_path, "-o", "long.csv", "--quiet"], work)
        with open(os.path.join(work, "long.csv")) as f:
            rows = list(csv.DictReader(f))
        end = {k: float(rows[-1][k]) for k in WATCHED}
        out = run([kelvarn, "steady", long_path], work).stdout
        solution = {}
        for line in out.splitlines():
            m = SIGNAL.match(line)
            if m:
                solution[m.group(1)] = float(m.group(2))
        agreement = {k: abs(solution[k] - end[k]) / max(abs(end[k]), 1e-12) for k in WATCHED}

        # The simulated time after which every watched signal stays within
        # eps of the long run's end.
        settle = {}
        for drifting in (False, True):
            watched = [k for k in WATCHED if drifting or k not in DRIFTING]
            for eps in EPSILONS:
                t_in = None
                for r in rows:
                    ok = all(abs(float(r[k]) - end[k]) <= eps * max(abs(end[k]), 1e-12) for k in watched)
                    if ok and t_in is None:
                        t_in = float(r["time"])
                    elif not ok:
                        t_in = None
                settle[(eps, drifting)] = t_in

        # Timings, paired: a steady solve, then a run to each settling time.
        steady_total, steady_startup, steady_solve, iterations, evaluations = [], [], [], None, None
        run_wall = {key: [] for key in settle}
        short = {}
        for key, t in settle.items():
            if t is None or t <= 0:
                continue
            p = os.path.join(work, f"run_{key[0]:g}_{int(key[1])}.json")
            with open(p, "w") as f:
                json.dump(held_inputs(model, t), f)
            short[key] = p
        for _ in range(a.runs):
            out = run([kelvarn, "steady", long_path], work).stdout
            m = SOLVED.search(out)
            if not m:
                fail("no summary line in kelvarn steady's output")
            iterations, evaluations = int(m.group(1)), int(m.group(2))
            steady_total.append(float(m.group(3)))
            steady_startup.append(float(m.group(4)))
            steady_solve.append(float(m.group(5)))
            for eps, p in short.items():
                err = run([kelvarn, "run", p, "-o", "short.csv"], work).stderr
                m = RUN.search(err)
                run_wall[eps].append(float(m.group(1)))

    name = os.path.relpath(a.model, ROOT)
    print(f"### {name}: the operating point, {a.runs} paired repetitions (median, quartiles)\n")
    print(f"`kelvarn steady`: {iterations} Newton iterations, {evaluations} evaluations of the blocks; "
          f"start-up {fmt(steady_startup)}, solving {fmt(steady_solve)}, in all {fmt(steady_total)}.\n")
    print("| signals | every one within | of the end of a run of | reached after | run's wall time (after its start-up) | solving, steady | run / steady |")
    print("|---|---|---|---|---|---|---|")
    for key in sorted(settle, key=lambda k: (not k[1], -k[0])):
        eps, drifting = key
        which = "all watched" if drifting else "all but L3 and subcooling"
        t = settle[key]
        if key not in short:
            print(f"| {which} | {eps:g} | {a.long:g} s | not reached | | | |")
            continue
        walls = run_wall[key]
        # The run's summary wall time excludes loading the plug-ins but
        # includes their first property calls, as steady's start-up does:
        # the run's own start-up is taken as the paired solve's. The ratio
        # is that of each pair's solving times.
        solving = [w - st for w, st in zip(walls, steady_startup)]
        ratios = [r / sv for r, sv in zip(solving, steady_solve)]
        print(f"| {which} | {eps:g} | {a.long:g} s | {t:g} s | {fmt(walls)} (solving {fmt(solving)}) | "
              f"{fmt(steady_solve)} | {fmt(ratios, '×', 1)} |")
    worst = max(agreement, key=agreement.get)
    print(f"\nAgreement of the steady solution with the end of the {a.long:g} s run: largest relative difference "
          f"{agreement[worst]:.2e} ({worst}); per signal: " +
          ", ".join(f"{k} {v:.1e}" for k, v in agreement.items()))


if __name__ == "__main__":
    main()
