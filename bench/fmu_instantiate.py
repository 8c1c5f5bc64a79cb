"""fmi2Instantiate of two FMUs side by side, through FMPy (run by hand, not a test).

    .venv/bin/python bench/fmu_instantiate.py A.fmu B.fmu [--rounds N]

Unpacks both FMUs (say, one model packed by two builds) and then, N rounds
(default 41) in one process, loads each FMU's library, times its
fmi2Instantiate alone, and frees the instance and the library (FMPy's
freeInstance does both; neither is timed), the order of A and B swapped
every round so that neither always goes first. The first round is a
warm-up and is left out. Prints, for each, the median and the quartiles in
milliseconds.
"""
import argparse
import statistics
import time

from fmpy import extract, read_model_description
from fmpy.fmi2 import FMU2Slave


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--rounds", type=int, default=41)
    args = ap.parse_args()
    unpacked, times = {}, {}
    for label, path in (("A", args.a), ("B", args.b)):
        unpacked[label] = (read_model_description(path), extract(path))
        times[label] = []
    for r in range(args.rounds):
        for label in ("A", "B") if r % 2 == 0 else ("B", "A"):
            md, folder = unpacked[label]
            s = FMU2Slave(guid=md.guid, unzipDirectory=folder, modelIdentifier=md.coSimulation.modelIdentifier,
                          instanceName=label)
            t0 = time.perf_counter()
            s.instantiate()
            t1 = time.perf_counter()
            s.freeInstance()
            if r > 0:
                times[label].append(t1 - t0)
    for label, path in (("A", args.a), ("B", args.b)):
        v = times[label]
        q = statistics.quantiles(v, n=4)
        print(f"{label} {path}: fmi2Instantiate median {statistics.median(v) * 1e3:.3f} ms, "
              f"quartiles {q[0] * 1e3:.3f} to {q[2] * 1e3:.3f} ms ({len(v)} rounds)")


if __name__ == "__main__":
    main()
