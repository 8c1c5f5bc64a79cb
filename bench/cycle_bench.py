#!/usr/bin/env python3
"""Benchmarks of the closed cycle (examples/cycle.json by default):

  1. real-time factor (simulated seconds per wall second) with plain
     CoolProp, the fast property library, and the fast library with the
     tabular fluid name BICUBIC&HEOS::R134a; the solver's right-hand-side
     and Jacobian evaluations; whether the CSVs agree;
  2. property calls per block per major step (the property counter,
     bench/property_counter.cpp, attributes each call to the plug-in that
     made it) and the share of the run's wall time spent in them;
  3. the share of CPU time inside the property libraries, sampled by perf
     (Debian's linux-perf; skipped when perf is missing or not allowed);
  4. the fixed start-up cost and what it is made of;
  5. peak memory of the run and of a run ten times longer;
  6. the speed-up of `kelvarn sweep` on every core over one worker and over
     running the cases one after another.

    .venv/bin/python bench/cycle_bench.py [--build-dir DIR] [--model M.json]
        [--runs N] [--sweep-cases N] [--parts 1,2,...]

Runs happen in scratch folders whose Kelvarn_files/ holds the library under
test (the plug-ins load it relative to the current folder). Prints Markdown
tables. The sweep part needs the project's Python environment (Dask).
"""

import argparse
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
from kelvarn_tools.model import load_model  # noqa: E402  (the tools' reader of model files)

SUMMARY = re.compile(r"simulated (\S+) s .* with (\S+): (\d+) major steps, (\d+) right-hand-side evaluations "
                     r"\(\+(\d+) at major steps\), (\d+) Jacobian evaluations, (\d+) restarts, (\d+) rows, (\S+) s wall time")


def fail(msg):
    print(f"cycle_bench: {msg}", file=sys.stderr)
    sys.exit(2)


def run(cmd, cwd, env=None):
    """Runs cmd; returns (seconds, peak RSS in MiB, stderr)."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         env=env)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        fail(f"{' '.join(cmd)} (in {cwd}) failed with status {p.returncode}: {err.strip()}")
    return seconds, usage.ru_maxrss / 1024.0, err


def summary_of(err):
    m = SUMMARY.search(err)
    if not m:
        fail(f"no summary line in: {err.strip()}")
    g = m.groups()
    return dict(simulated=float(g[0]), method=g[1], major=int(g[2]), rhs=int(g[3]), major_derivs=int(g[4]),
                jacobians=int(g[5]), restarts=int(g[6]), rows=int(g[7]), sim_wall=float(g[8]))


def folder(scratch, name, libs):
    d = os.path.join(scratch, name)
    os.makedirs(os.path.join(d, "Kelvarn_files"), exist_ok=True)
    for src, dst in libs:
        shutil.copy(src, os.path.join(d, "Kelvarn_files", dst))
    return d


def write_model(model, path, **changes):
    m = json.loads(json.dumps(model))
    for key, value in changes.items():
        if key == "fluid":
            for b in m["blocks"].values():
                if "sfunction" in b:
                    b["parameters"][1] = value  # the refrigerant of every block
        elif key == "stop_time":
            m["solver"]["stop_time"] = value
        elif key == "output_interval":
            m["solver"]["output_interval"] = value
    with open(path, "w") as f:
        json.dump(m, f, indent=1)
    return path


def last_rows(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], [float(v) for v in rows[-1]]


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else 0.5 * (xs[len(xs) // 2 - 1] + xs[len(xs) // 2])


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--model", default=os.path.join(ROOT, "examples", "cycle.json"))
    ap.add_argument("--runs", type=int, default=3, help="runs per library (the median is shown)")
    ap.add_argument("--sweep-cases", type=int, default=48)
    ap.add_argument("--sweep-stop", type=float, default=240.0, help="simulated seconds of each sweep case")
    ap.add_argument("--parts", default="1,2,3,4,5,6", help="which of the six parts to run (default all)")
    args = ap.parse_args(argv)
    try:
        parts = {int(p) for p in args.parts.split(",")}
    except ValueError:
        fail(f"--parts {args.parts}: a comma-separated list of 1 to 6")

    build = os.path.abspath(args.build_dir)
    kelvarn = os.path.join(build, "kelvarn")
    fast = os.path.join(build, "Kelvarn_files", "libCoolProp.so")
    props_dir = os.path.join(build, "props", "Kelvarn_files")
    real = next((os.path.join(props_dir, f) for f in sorted(os.listdir(props_dir)) if f.startswith("libCoolProp.so.")),
                None) if os.path.isdir(props_dir) else None
    counter = os.path.join(build, "bench", "libkelvarn_property_counter.so")
    for need in (kelvarn, fast, real, counter):
        if not need or not os.path.isfile(need):
            fail(f"'{need}' is missing; build first (scripts/setup.sh)")
    model = load_model(args.model)
    stop = float(model["solver"]["stop_time"])
    scratch = tempfile.mkdtemp(prefix="cycle_bench_")
    try:
        dirs = {
            "plain CoolProp": folder(scratch, "plain", [(real, "libCoolProp.so")]),
            "fast library": folder(scratch, "fast", [(fast, "libCoolProp.so"), (real, os.path.basename(real))]),
        }
        dirs["fast library, BICUBIC&HEOS::R134a"] = dirs["fast library"]
        d = dirs["fast library"]
        models = {k: write_model(model, os.path.join(scratch, f"model_{n}.json"),
                                 **({"fluid": "BICUBIC&HEOS::R134a"} if "BICUBIC" in k else {}))
                  for n, k in enumerate(dirs)}

        # 1. Real-time factor ------------------------------------------------
        if 1 in parts:
            print(f"## {os.path.relpath(args.model, ROOT)}: {stop:g} s simulated, median of {args.runs} runs\n")
            print("| property library | wall s | simulation loop s | real-time factor | major steps | RHS evaluations "
                  "(+ at major steps) | Jacobian evaluations | peak RSS MiB |")
            print("|---|---:|---:|---:|---:|---:|---:|---:|")
            csvs, base = {}, None
            tab_cold = None
            for label, d in dirs.items():
                out = os.path.join(scratch, f"{len(csvs)}.csv")
                cmd = [kelvarn, "run", models[label], "-o", out]
                if "BICUBIC" in label:  # the first use builds (or loads) CoolProp's tables
                    tab_cold = run(cmd, d)[0]
                runs = [run(cmd, d) for _ in range(args.runs)]
                s = summary_of(runs[-1][2])
                wall = median([r[0] for r in runs])
                loop = median([summary_of(r[2])["sim_wall"] for r in runs])
                rss = max(r[1] for r in runs)
                csvs[label] = out
                print(f"| {label} | {wall:.2f} | {loop:.2f} | {stop / wall:.1f} | {s['major']} | {s['rhs']} "
                      f"(+{s['major_derivs']}) | {s['jacobians']} | {rss:.0f} |")
                if base is None:
                    base = s
            same = open(csvs["plain CoolProp"], "rb").read() == open(csvs["fast library"], "rb").read()
            h, fast_row = last_rows(csvs["fast library"])
            _, tab_row = last_rows(csvs["fast library, BICUBIC&HEOS::R134a"])
            physical = ["condenser.1[1]", "compressor.0[0]", "valve.0[0]", "evaporator.0[4]", "compressor.0[1]",
                        "compressor.0[2]", "condenser.0[0]"]
            dev = max((abs(fast_row[h.index(c)] - tab_row[h.index(c)]) / abs(fast_row[h.index(c)]), c)
                      for c in physical if c in h)
            dk = max((abs(fast_row[h.index(c)] - tab_row[h.index(c)]), c) for c in ("evaporator.0[10]", "condenser.0[2]")
                     if c in h)
            print(f"\nPlain CoolProp and the fast library give the same CSV: {'yes' if same else 'NO'}. "
                  f"Tabular against the fast library at t = {fast_row[0]:g} s: largest relative deviation "
                  f"{dev[0]:.1e} ({dev[1]}) over the pressures, flow, enthalpies, capacity and power; superheat and "
                  f"subcooling within {dk[0]:.3f} K. First tabular run (tables from ~/.CoolProp/Tables or built): {tab_cold:.2f} s.\n")

        # 2. Property calls per block per major step ---------------------------
        if 2 in parts:
            cdir = folder(scratch, "counter", [(counter, "libCoolProp.so")])
            counts_file = os.path.join(scratch, "counts.txt")
            env = dict(os.environ, KELVARN_PROPERTY_COUNTS=counts_file)
            wall, _, err = run([kelvarn, "run", models["fast library"], "-o", os.path.join(scratch, "c.csv")], cdir, env)
            s = summary_of(err)
            per = {}
            with open(counts_file) as f:
                for line in f:
                    lib, out_, n1, n2, calls, secs = line.split()
                    b = per.setdefault(lib, [0, 0.0, {}])
                    b[0] += int(calls)
                    b[1] += float(secs)
                    b[2][f"{out_}({n1},{n2})"] = b[2].get(f"{out_}({n1},{n2})", 0) + int(calls)
            print(f"### Property calls (fast library, under the counter): {s['major']} major steps, "
                  f"{s['rhs']} RHS evaluations between them, run wall time {wall:.2f} s\n")
            print("| plug-in | calls | per major step | per output call of the condenser* | seconds in the library | "
                  "share of the run | most frequent calls |")
            print("|---|---:|---:|---:|---:|---:|---|")
            total_calls = total_secs = 0
            for lib, (calls, secs, kinds) in sorted(per.items()):
                top = ", ".join(f"{k} {v}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])[:3])
                evals = s["major"] + s["rhs"]
                per_eval = f"{calls / evals:.1f}" if lib.startswith("Condenser") else ""
                print(f"| {lib} | {calls} | {calls / s['major']:.1f} | {per_eval} | {secs:.3f} | {100 * secs / wall:.0f} % | {top} |")
                total_calls += calls
                total_secs += secs
            print(f"| all | {total_calls} | {total_calls / s['major']:.1f} | | {total_secs:.3f} | {100 * total_secs / wall:.0f} % | |")
            print("\n*the condenser also runs at the solver's points between major steps: its calls per major step "
                  "and RHS evaluation together.\n")

        # 3. perf: CPU share by library ----------------------------------------
        if 3 in parts:
            perf = shutil.which("perf")
            if not perf:
                print("perf is not installed (Debian: linux-perf); CPU shares skipped.\n")
            else:
                print("### CPU samples by library (perf record, 2 kHz)\n")
                print("| property library | property libraries | kelvarn and plug-ins | C/C++ runtime and kernel | other |")
                print("|---|---:|---:|---:|---:|")
                for label in ("plain CoolProp", "fast library"):
                    data = os.path.join(scratch, "perf.data")
                    try:
                        subprocess.run([perf, "record", "-q", "-F", "2000", "-o", data, "--", kelvarn, "run",
                                        models[label], "-o", os.path.join(scratch, "p.csv"), "--quiet"],
                                       cwd=dirs[label], check=True, capture_output=True)
                        rep = subprocess.run([perf, "report", "-i", data, "--stdio", "--sort", "dso", "-q"],
                                             capture_output=True, text=True, check=True).stdout
                    except subprocess.CalledProcessError as e:
                        print(f"| {label} | perf failed: {e.stderr.strip()[:120] if e.stderr else e} | | | |")
                        continue
                    shares = {"props": 0.0, "kelvarn": 0.0, "runtime": 0.0, "other": 0.0}
                    for line in rep.splitlines():
                        m = re.match(r"\s*([\d.]+)%\s+(\S+)", line)
                        if not m:
                            continue
                        pct, dso = float(m.group(1)), m.group(2)
                        if dso.startswith("libCoolProp"):
                            shares["props"] += pct
                        elif dso in ("kelvarn",) or dso.endswith(".so") and dso[0].isupper():
                            shares["kelvarn"] += pct
                        elif dso.startswith(("libc", "libm", "libstdc++", "libgcc", "ld-linux", "[kernel")):
                            shares["runtime"] += pct
                        else:
                            shares["other"] += pct
                    print(f"| {label} | {shares['props']:.0f} % | {shares['kelvarn']:.0f} % | "
                          f"{shares['runtime']:.0f} % | {shares['other']:.0f} % |")
                print()

        # 4. Start-up ----------------------------------------------------------
        if 4 in parts:
            zero = write_model(model, os.path.join(scratch, "zero.json"), stop_time=1e-3, output_interval=1e-3)
            t_help = median([run([kelvarn, "--help"], d)[0] for _ in range(5)])
            t_check = median([run([kelvarn, "check", args.model], d)[0] for _ in range(3)])
            t_zero = median([run([kelvarn, "run", zero, "-o", os.path.join(scratch, "z.csv")], d)[0] for _ in range(3)])
            t_zero_plain = median([run([kelvarn, "run", zero, "-o", os.path.join(scratch, "z.csv")],
                                       dirs["plain CoolProp"])[0] for _ in range(3)])
            zero_tab = write_model(model, os.path.join(scratch, "zero_tab.json"), stop_time=1e-3, output_interval=1e-3,
                                   fluid="BICUBIC&HEOS::R134a")
            t_zero_tab = median([run([kelvarn, "run", zero_tab, "-o", os.path.join(scratch, "z.csv")], d)[0] for _ in range(3)])
            # CoolProp's own first calls, timed alone in a fresh process
            probe = (
                "import ctypes, time\n"
                "lib = ctypes.CDLL('Kelvarn_files/libCoolProp.so')\n"
                "f = lib.PropsSI; f.restype = ctypes.c_double\n"
                "f.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_double, ctypes.c_char_p, ctypes.c_double, ctypes.c_char_p]\n"
                "for fluid, a, b in ((b'R134a', 3e5, 4e5), (b'Air', 1e5, 4e5), (b'INCOMP::MEG-30%', 2e5, 285.0)):\n"
                "    t = time.perf_counter(); f(b'D', b'P', a, b'H' if fluid != b'INCOMP::MEG-30%' else b'T', b, fluid)\n"
                "    print(time.perf_counter() - t)\n")
            firsts = [float(x) for x in subprocess.run([sys.executable, "-c", probe], cwd=d, capture_output=True,
                                                       text=True, check=True).stdout.split()]
            print("### Fixed start-up cost (fast library unless said)\n")
            print("| step | s |\n|---|---:|")
            print(f"| process start (`kelvarn --help`) | {t_help:.3f} |")
            print(f"| `kelvarn check`: read the model, load and configure the plug-ins, bind the property library, "
                  f"initialise and compute the outputs at the start time | {t_check:.3f} |")
            print(f"| a run of 1 ms (the same, one row written) | {t_zero:.3f} |")
            print(f"| of which CoolProp's first call for R134a (it loads its fluid data), then for air, then for the glycol | "
                  f"{firsts[0]:.3f}, {firsts[1]:.3f}, {firsts[2]:.3f} |")
            print(f"| a run of 1 ms with plain CoolProp | {t_zero_plain:.3f} |")
            print(f"| a run of 1 ms with BICUBIC&HEOS::R134a (tables loaded from ~/.CoolProp/Tables) | {t_zero_tab:.3f} |\n")

        # 5. Peak memory, ten times longer ------------------------------------
        if 5 in parts:
            long_model = write_model(model, os.path.join(scratch, "long.json"), stop_time=10 * stop)
            w1, rss1, _ = run([kelvarn, "run", models["fast library"], "-o", os.path.join(scratch, "m1.csv")], d)
            w10, rss10, _ = run([kelvarn, "run", long_model, "-o", os.path.join(scratch, "m10.csv")], d)
            size1 = os.path.getsize(os.path.join(scratch, "m1.csv")) / 2**20
            size10 = os.path.getsize(os.path.join(scratch, "m10.csv")) / 2**20
            print("### Peak memory (fast library)\n")
            print("| run | wall s | peak RSS MiB | CSV MiB |\n|---|---:|---:|---:|")
            print(f"| {stop:g} s | {w1:.2f} | {rss1:.1f} | {size1:.2f} |")
            print(f"| {10 * stop:g} s | {w10:.2f} | {rss10:.1f} | {size10:.2f} |\n")

        # 6. Sweep speed-up ----------------------------------------------------
        if 6 in parts:
            n = args.sweep_cases
            cores = os.cpu_count() or 1
            sweep_model = write_model(model, os.path.join(scratch, "sweep.json"), stop_time=args.sweep_stop)
            values = ",".join(f"{45 + 15 * k / max(n - 1, 1):.4f}" for k in range(n))
            python = sys.executable
            tool = os.path.join(ROOT, "tools", "kelvarn_sweep.py")
            load_start = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
            times = {}
            for workers in (1, cores):
                sd = os.path.join(scratch, f"sweep_{workers}")
                cmd = [python, tool, sweep_model, "--set", f"blocks.speed.before={values}", "-y", "evaporator.0[4]",
                       "-d", sd, "--workers", str(workers), "--kelvarn", kelvarn, "--library-dir",
                       os.path.join(d, "Kelvarn_files")]
                start = time.monotonic()
                r = subprocess.run(cmd, cwd=d, capture_output=True, text=True)
                times[workers] = time.monotonic() - start
                if r.returncode != 0:
                    fail(f"the sweep with {workers} workers failed: {r.stderr.strip()}")
            # the same case models, one kelvarn run after another
            start = time.monotonic()
            for k in range(1, n + 1):
                case = os.path.join(scratch, "sweep_1", f"case_{k:04d}")
                run([kelvarn, "run", "model.json", "-o", "loop.csv", "--quiet"], case)
            t_loop = time.monotonic() - start
            try:
                load = os.getloadavg()[0]
            except OSError:
                load = float("nan")
            print(f"### Sweep: {n} cases of {args.sweep_stop:g} s simulated ({t_loop / n:.1f} s each), {cores} cores, "
                  f"load average {load_start:.1f} at the start, {load:.1f} at the end (other work on the machine "
                  "takes cores from the sweep)\n")
            print("| how | wall s | speed-up over one worker | over the loop |\n|---|---:|---:|---:|")
            print(f"| one `kelvarn run` after another | {t_loop:.1f} | | 1.0 |")
            for w, t in times.items():
                print(f"| `kelvarn sweep --workers {w}` | {t:.1f} | {times[1] / t:.1f} | {t_loop / t:.1f} |")
            print(f"\nTarget: at least {0.8 * cores:.1f} (0.8 x {cores} cores).")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
