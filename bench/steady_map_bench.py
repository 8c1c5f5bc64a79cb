#!/usr/bin/env python3
"""A steady-state performance map of a cycle (examples/cycle.json by
default) through `kelvarn sweep --steady`: the condenser's air at N
temperatures from 20 to 45 degC times N compressor speeds from 30 to
90 rev/s, on W workers.

Prints, over R repetitions (each a fresh sweep folder, so nothing is
resumed):
  1. the wall time of the whole `kelvarn sweep` command, median and range,
     and how many cases solved;
  2. where the time goes: the cases' own wall times as the sweep records
     them (status.json: one `kelvarn steady` process each, start to end),
     their sum over the workers (what perfect packing would take), and the
     longest path through the chains (each case waits for the neighbour it
     starts from: started_from); the start-up and shut-down of a local Dask
     cluster of W workers, timed alone;
  3. within one case's process: start-up against solving, as
     `kelvarn steady` reports them, for a sample of the map's solved cases
     run again one at a time from the same start files;
  4. whether the repetitions' summaries agree bit for bit (and with
     --reference SUMMARY.csv, whether they agree with an earlier one).

    .venv/bin/python bench/steady_map_bench.py [--build-dir DIR] [--model M.json]
        [--n 10] [--workers 8] [--runs 3] [--sample 10] [--keep DIR] [--reference SUMMARY.csv]

Run from anywhere; the sweep runs in a temporary folder with the build's
property library.
"""

import argparse
import csv
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

AIR = "blocks.condenser.inputs[1][0]"  # the air's inlet temperature, K
SPEED = "blocks.speed.before"          # the compressor speed, rev/s
OUTPUTS = ["evaporator.0[4]", "evaporator.0[5]", "compressor.0[2]"]
SOLVED = re.compile(r"solved in (\d+) Newton iterations, (\d+) evaluations of the blocks, (\S+) s \((\S+) s start-up, (\S+) s solving\)")


def fail(msg):
    print(f"steady_map_bench: {msg}", file=sys.stderr)
    sys.exit(2)


def spread(values, unit="s", digits=2):
    v = sorted(values)
    return f"{statistics.median(v):.{digits}f} {unit} ({v[0]:.{digits}f} to {v[-1]:.{digits}f})"


def dask_startup(workers, python):
    """Seconds to import distributed, start a local cluster of `workers`
    single-threaded worker processes as the sweep does, and close it."""
    code = f"""
import logging, time
t0 = time.monotonic()
from distributed import Client, LocalCluster
t1 = time.monotonic()
if __name__ == "__main__":
    c = LocalCluster(n_workers={workers}, threads_per_worker=1, processes=True, host="127.0.0.1",
                     dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL)
    cl = Client(c)
    t2 = time.monotonic()
    cl.close(); c.close()
    t3 = time.monotonic()
    print(t1 - t0, t2 - t1, t3 - t2)
"""
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(code)
    try:
        t = time.monotonic()
        p = subprocess.run([python, f.name], capture_output=True, text=True)
        whole = time.monotonic() - t
    finally:
        os.unlink(f.name)
    if p.returncode != 0:
        fail(f"a local Dask cluster did not start: {p.stderr.strip()[-300:]}")
    imp, up, down = (float(x) for x in p.stdout.split()[-3:])
    return imp, up, down, whole


def longest_path(sweep_dir):
    """The longest chain of cases, each after the one it started from, in
    seconds of the cases' own wall times (a retried case counts both tries,
    as the sweep records it)."""
    status = {}
    for d in glob.glob(os.path.join(sweep_dir, "case_*")):
        with open(os.path.join(d, "status.json")) as f:
            status[os.path.basename(d)] = json.load(f)
    memo = {}

    def finish(name, depth=0):
        if name in memo:
            return memo[name]
        s = status[name]
        before = s.get("started_from")
        t = s["seconds"] + (finish(before, depth + 1) if before in status and depth < len(status) else 0.0)
        memo[name] = t
        return t

    return max(finish(n) for n in status), [s["seconds"] for s in status.values()]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--model", default=os.path.join(ROOT, "examples", "cycle.json"))
    ap.add_argument("--n", type=int, default=10, help="values of each swept path")
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sample", type=int, default=10, help="cases run again alone for start-up against solving")
    ap.add_argument("--keep", help="copy the last sweep's folder here")
    ap.add_argument("--reference", help="a summary.csv the map's values must equal")
    a = ap.parse_args()
    kelvarn = os.path.join(os.path.abspath(a.build_dir), "kelvarn")
    library = os.path.join(os.path.abspath(a.build_dir), "Kelvarn_files")
    python = os.path.join(ROOT, ".venv", "bin", "python")
    if not os.path.exists(kelvarn):
        fail(f"no {kelvarn}: build first")
    model = os.path.abspath(a.model)
    cmd = [kelvarn, "sweep", model, "--steady", "--set", f"{AIR}=293.15:318.15:{a.n}", "--set", f"{SPEED}=30:90:{a.n}",
           "--workers", str(a.workers)]
    for y in OUTPUTS:
        cmd += ["-y", y]

    walls, solved, paths, sums, per_case, summaries = [], [], [], [], [], []
    with tempfile.TemporaryDirectory(prefix="steady_map_bench_") as work:
        os.symlink(library, os.path.join(work, "Kelvarn_files"))
        for i in range(a.runs):
            d = os.path.join(work, f"map{i}")
            t = time.monotonic()
            p = subprocess.run(cmd + ["-d", d], cwd=work, capture_output=True, text=True)
            walls.append(time.monotonic() - t)
            if p.returncode not in (0, 1):
                fail(f"the sweep failed ({p.returncode}): {p.stderr.strip()[-500:]}")
            with open(os.path.join(d, "summary.csv")) as f:
                rows = list(csv.DictReader(f))
            solved.append(sum(r["status"] == "ok" for r in rows))
            # the map's values, without the wall times
            summaries.append([{k: v for k, v in r.items() if k != "wall_s"} for r in rows])
            path, seconds = longest_path(d)
            paths.append(path)
            sums.append(sum(seconds))
            per_case += seconds
            print(f"run {i + 1}: {walls[-1]:.2f} s, {solved[-1]} of {len(rows)} solved", file=sys.stderr)
        last = os.path.join(work, f"map{a.runs - 1}")

        # Start-up against solving inside one case's process.
        cases = []
        for c in sorted(glob.glob(os.path.join(last, "case_*"))):
            with open(os.path.join(c, "status.json")) as f:
                if json.load(f)["status"] == "ok":
                    cases.append(c)
        step = max(1, len(cases) // max(1, a.sample))
        startup, solving = [], []
        for c in cases[::step][: a.sample]:
            start = "start.json" if os.path.exists(os.path.join(c, "start.json")) else "model.json"
            p = subprocess.run([kelvarn, "steady", start, "-o", os.path.join(work, "again.json")], cwd=c,
                               capture_output=True, text=True)
            m = SOLVED.search(p.stdout)
            if m:
                startup.append(float(m.group(4)))
                solving.append(float(m.group(5)))
        process = []
        for c in cases[::step][: a.sample]:
            t = time.monotonic()
            subprocess.run([kelvarn, "--help"], cwd=c, capture_output=True)
            process.append(time.monotonic() - t)
        if a.keep:
            shutil.rmtree(a.keep, ignore_errors=True)
            shutil.copytree(last, a.keep, symlinks=True)

    imp, up, down, whole = dask_startup(a.workers, python)
    total = len(summaries[0])
    name = os.path.relpath(model, ROOT)
    print(f"### {name}: a {a.n} x {a.n} steady map on {a.workers} workers, {a.runs} sweeps\n")
    print(f"    {' '.join(os.path.relpath(c, ROOT) if c.startswith(ROOT) else c for c in cmd)} -d DIR\n")
    print("| | median (min to max) |")
    print("|---|---|")
    print(f"| wall time of the sweep | {spread(walls)} |")
    print(f"| cases solved | {statistics.median(solved):g} of {total} ({min(solved)} to {max(solved)}) |")
    print(f"| one case's process (status.json), over every case of every sweep | {spread(per_case, digits=3)} |")
    print(f"| the cases' processes in all | {spread(sums)} |")
    print(f"| the same over {a.workers} workers (perfect packing) | {spread([s / a.workers for s in sums])} |")
    print(f"| longest path through the chains | {spread(paths)} |")
    print(f"| Dask: import, local cluster up, closed | {imp:.2f} s, {up:.2f} s, {down:.2f} s (one process: {whole:.2f} s) |")
    if startup:
        print(f"| in a case's process ({len(startup)} cases alone): start-up | {spread(startup, digits=3)} |")
        print(f"| in a case's process: solving | {spread(solving, digits=3)} |")
        print(f"| `kelvarn --help` as a whole process (exec, dynamic loading) | {spread(process, digits=3)} |")
    same = all(s == summaries[0] for s in summaries[1:])
    print(f"\nThe {a.runs} sweeps' summaries (every value but the wall times) are "
          f"{'the same bit for bit' if same else 'NOT the same'}.")
    if a.reference:
        with open(a.reference) as f:
            ref = [{k: v for k, v in r.items() if k != "wall_s"} for r in csv.DictReader(f)]
        print(f"Against {a.reference}: {'the same bit for bit' if ref == summaries[0] else 'DIFFERENT'}.")
        if ref != summaries[0]:
            for r0, r1 in zip(ref, summaries[0]):
                if r0 != r1:
                    print(f"  {r0.get('case')}: {r0} -> {r1}")


if __name__ == "__main__":
    main()
