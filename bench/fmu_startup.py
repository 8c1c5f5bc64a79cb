"""Size and start-up of a Kelvarn FMU, through FMPy (run by hand, not a test).

    .venv/bin/python bench/fmu_startup.py [MODEL] [--runs N] [--kelvarn build/kelvarn]

Packs MODEL (default examples/low_side.json) with `kelvarn fmu`, then, N
times in fresh processes (default 3): unpacks it, instantiates it,
initialises it (the first property call loads CoolProp's fluid data) and
steps it to the stop time at the model's output interval. Prints the FMU's
size and the median of each phase, and a second instance in the same
process, which finds the property library loaded.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD = r"""
import json, shutil, sys, time
from fmpy import extract, read_model_description
from fmpy.fmi2 import FMU2Slave
fmu = sys.argv[1]
md = read_model_description(fmu)
stop, dt = md.defaultExperiment.stopTime, md.defaultExperiment.stepSize
out = []
for k in range(2):
    t0 = time.perf_counter(); d = extract(fmu); t1 = time.perf_counter()
    s = FMU2Slave(guid=md.guid, unzipDirectory=d, modelIdentifier=md.coSimulation.modelIdentifier, instanceName="b")
    s.instantiate(); t2 = time.perf_counter()
    s.setupExperiment(startTime=0.0); s.enterInitializationMode(); s.exitInitializationMode(); t3 = time.perf_counter()
    n = int(round(float(stop) / float(dt)))
    for i in range(n): s.doStep(i * float(dt), float(dt))
    t4 = time.perf_counter()
    s.terminate(); s.freeInstance(); shutil.rmtree(d)
    out.append({"unzip": t1 - t0, "instantiate": t2 - t1, "initialise": t3 - t2, "steps": t4 - t3, "n": n})
print(json.dumps(out))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", nargs="?", default=os.path.join(ROOT, "examples", "low_side.json"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--kelvarn", default=os.path.join(ROOT, "build", "kelvarn"))
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        fmu = os.path.join(tmp, "model.fmu")
        subprocess.run([a.kelvarn, "fmu", a.model, "-o", fmu, "-q"], check=True)
        size = os.path.getsize(fmu)
        runs = [json.loads(subprocess.run([sys.executable, "-c", CHILD, fmu], cwd=tmp, check=True,
                                          capture_output=True, text=True).stdout) for _ in range(a.runs)]
    print(f"{os.path.basename(a.model)}: FMU {size / 1e6:.1f} MB; medians of {a.runs} processes:")
    for k, label in ((0, "first instance"), (1, "second instance, same process")):
        med = {key: statistics.median(r[k][key] for r in runs) for key in ("unzip", "instantiate", "initialise", "steps")}
        print(f"  {label}: unzip {med['unzip']:.3f} s, fmi2Instantiate {med['instantiate']:.3f} s, "
              f"initialisation {med['initialise']:.3f} s, {runs[0][k]['n']} steps {med['steps']:.3f} s")


if __name__ == "__main__":
    main()
