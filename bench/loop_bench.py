#!/usr/bin/env python3
"""The chiller wired through memory blocks (examples/cycle.json) against
the same chiller wired directly, its algebraic loop solved by the host
(examples/cycle_direct.json): wall time of whole runs, paired and
interleaved in one session (memory, direct, memory, direct, ...), with the
median and spread of each and of the ratio per pair; the solver's and the
loop's evaluation counts from the run's closing line.

    python3 bench/loop_bench.py [--build-dir DIR] [--runs N]

Runs from the build folder (its Kelvarn_files/ holds the property library).
Prints a Markdown table.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(kelvarn, build, model, out):
    t0 = time.perf_counter()
    p = subprocess.run([kelvarn, "run", model, "-o", out], cwd=build, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"{model}: kelvarn failed: {p.stderr}")
    return wall, p.stderr.strip().splitlines()[-1]


def counts(line):
    def num(pattern):
        m = re.search(pattern, line)
        return int(m.group(1)) if m else 0
    return {
        "major steps": num(r"(\d+) major steps"),
        "right-hand-side evaluations": num(r"(\d+) right-hand-side"),
        "loop solutions": num(r"(\d+) solutions"),
        "loop evaluations": num(r"(\d+) evaluations, \d+ Jacobians"),
        "loop Jacobians": num(r"(\d+) Jacobians"),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    build = os.path.abspath(a.build_dir)
    kelvarn = os.path.join(build, "kelvarn")
    models = {"memory": os.path.join(ROOT, "examples", "cycle.json"),
              "direct": os.path.join(ROOT, "examples", "cycle_direct.json")}
    walls = {k: [] for k in models}
    lines = {}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(a.runs):
            for k, m in models.items():
                w, line = run(kelvarn, build, m, os.path.join(tmp, k + ".csv"))
                walls[k].append(w)
                lines[k] = line
    ratios = [d / m for m, d in zip(walls["memory"], walls["direct"])]

    def spread(v):
        return f"{statistics.median(v):.2f} ({min(v):.2f} to {max(v):.2f})"

    print(f"{a.runs} pairs, interleaved; wall time of whole runs, s: median (min to max)\n")
    print("| | memory blocks (cycle.json) | loop solved (cycle_direct.json) |")
    print("|---|---:|---:|")
    print(f"| wall time, s | {spread(walls['memory'])} | {spread(walls['direct'])} |")
    cm, cd = counts(lines["memory"]), counts(lines["direct"])
    for key in cm:
        print(f"| {key} | {cm[key]} | {cd[key]} |")
    print(f"\nratio direct / memory per pair: median {statistics.median(ratios):.2f} "
          f"({min(ratios):.2f} to {max(ratios):.2f})")


if __name__ == "__main__":
    main()
