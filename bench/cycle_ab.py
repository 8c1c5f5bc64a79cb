#!/usr/bin/env python3
"""Real-time factor of the closed cycle, this build beside a baseline build,
in paired whole-process runs.

    .venv/bin/python bench/cycle_ab.py --baseline DIR [--runs N] [--model M.json]

Runs `kelvarn run` of the model (examples/cycle.json by default, 120 s
simulated) with this build's kelvarn and the baseline's in turn, A B A B ...,
N pairs (default 9), once with the model as it is and once with every
"R134a" of it replaced by "BICUBIC&HEOS::R134a" (CoolProp's tabular
backend). Each run is timed from its start to its exit (process start,
library load and tables included). Prints per build the median wall time
with its minimum and maximum, the real-time factor of the median, and the
median of the pairwise ratios this/baseline. Run from the repository root
(the plug-ins load Kelvarn_files/ from the current folder).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def simulated_seconds(model_text):
    import json
    import re

    text = re.sub(r"^\s*//.*$", "", model_text, flags=re.M)
    return float(json.loads(text)["solver"]["stop_time"])


def timed(cmd):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit(f"cycle_ab: {' '.join(cmd)} failed ({r.returncode}): {r.stderr.strip()}")
    return dt


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", required=True, help="the baseline build folder (holding its kelvarn)")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--model", default=os.path.join(ROOT, "examples", "cycle.json"))
    ap.add_argument("--runs", type=int, default=9, help="pairs of runs per library (default 9)")
    args = ap.parse_args()
    text = open(args.model).read()
    stop = simulated_seconds(text)
    with tempfile.TemporaryDirectory() as tmp:
        tabular = os.path.join(tmp, "tabular.json")
        with open(tabular, "w") as f:
            f.write(text.replace('"R134a"', '"BICUBIC&HEOS::R134a"'))
        print("| property library | build | wall s, median (min to max) | real-time factor | this / baseline, median of pairs |")
        print("|---|---|---:|---:|---:|")
        for name, model in (("fast library", args.model), ("fast library, BICUBIC&HEOS::R134a", tabular)):
            out = os.path.join(tmp, "out.csv")
            a_cmd = [os.path.join(args.build_dir, "kelvarn"), "run", model, "-o", out, "--quiet"]
            b_cmd = [os.path.join(args.baseline, "kelvarn"), "run", model, "-o", out, "--quiet"]
            timed(a_cmd), timed(b_cmd)  # warm-up: the page cache, CoolProp's tables
            a, b = [], []
            for _ in range(args.runs):
                a.append(timed(a_cmd))
                b.append(timed(b_cmd))
            ratio = statistics.median(x / y for x, y in zip(a, b))
            for build, t in (("this", a), ("baseline", b)):
                m = statistics.median(t)
                print(f"| {name} | {build} | {m:.3f} ({min(t):.3f} to {max(t):.3f}) | {stop / m:.0f} | "
                      f"{ratio:.2f} |" if build == "this" else
                      f"| {name} | {build} | {m:.3f} ({min(t):.3f} to {max(t):.3f}) | {stop / m:.0f} | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
