#!/usr/bin/env python3
"""Replays a run's property calls through models of the fast library's call
cache and kept states, to see what is solved repeatedly and what a larger
cache or more kept states would save.

    python3 bench/call_cache_replay.py [--build-dir DIR] MODEL.json ...
    python3 bench/call_cache_replay.py --trace FILE ...

Each MODEL is run once (`kelvarn run`) in a scratch folder whose
Kelvarn_files/libCoolProp.so is the property counter (bench/property_counter.cpp),
forwarding to the build's installed property library and writing every call
to a trace (KELVARN_PROPERTY_TRACE). --trace reads traces written before.

For each run it prints:
  - calls, distinct calls (output, input names, input values bit for bit,
    fluid) and distinct states (fluid, inputs);
  - the call cache's hits for several geometries (sets x ways, least recently
    used within a set, the library's own hash), the first row the library's
    own 512 x 4; then how many of the calls it does not answer find their
    state as the last update left it (the library reads the output from it)
    and how many are solved;
  - the same with more than one kept state per fluid string;
  - the time of the calls in this run by how the library answered them
    (the counter's clock, around each call).

Only the calls' identities are replayed: a cache hit is counted where the
same call came before and is still held, a reuse where the fluid's kept
state was last updated at the same inputs (whatever the output), as the
library decides both.
"""
import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile

MASK = (1 << 64) - 1
FNV_OFFSET = 14695981039346656037
FNV_PRIME = 1099511628211
LIBRARY_SETS, LIBRARY_WAYS = 512, 4


def add_text(h, text):
    for byte in text.encode():
        h = ((h ^ byte) * FNV_PRIME) & MASK
    return ((h ^ 0xFF) * FNV_PRIME) & MASK


def add_bits(h, bits):
    for i in range(8):
        h = ((h ^ ((bits >> (8 * i)) & 0xFF)) * FNV_PRIME) & MASK
    return h


def call_hash(output, name1, bits1, name2, bits2, fluid):
    """The library's hash of a call (props/src/call_cache.cpp)."""
    h = FNV_OFFSET
    h = add_text(h, output)
    h = add_text(h, name1)
    h = add_bits(h, bits1)
    h = add_text(h, name2)
    h = add_bits(h, bits2)
    h = add_text(h, fluid)
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & MASK
    h ^= h >> 33
    return h


class Call:
    __slots__ = ("caller", "key", "state", "pair", "answered", "ns", "hash", "input_as_output")

    def __init__(self, fields):
        caller, output, name1, bits1, name2, bits2, fluid, answered, ns = fields
        bits1, bits2 = int(bits1, 16), int(bits2, 16)
        self.caller = caller
        self.key = (output, name1, bits1, name2, bits2, fluid)
        # The update the call needs: the same input pair whichever name comes first.
        self.state = (fluid,) + tuple(sorted(((name1, bits1), (name2, bits2))))
        self.pair = ",".join(sorted((name1, name2))) if (name1 or name2) else "no inputs"
        self.answered = answered == "1"
        self.ns = int(ns)
        self.hash = call_hash(*self.key)
        self.input_as_output = output in (name1, name2) and output != ""


def read_trace(path):
    with open(path) as f:
        return [Call(line.rstrip("\n").split("\t")) for line in f if line.strip()]


def replay(calls, sets, ways, kept_states):
    """Paths of the calls through a cache of sets x ways (0: none) and
    kept_states states per fluid string (0: no reuse)."""
    cache = [collections.OrderedDict() for _ in range(sets)] if sets else None
    states = collections.defaultdict(list)  # per fluid: the states' last update inputs, most recent first
    paths = []
    for c in calls:
        if cache is not None:
            held = cache[c.hash % sets]
            if c.key in held:
                held.move_to_end(c.key)
                paths.append("cache hit")
                continue
        fluid = c.key[5]
        kept = states[fluid]
        if c.input_as_output:
            paths.append("input as output")
        elif kept_states and c.state in kept:
            kept.remove(c.state)
            kept.insert(0, c.state)
            paths.append("reused state")
        else:
            paths.append("solved " + c.pair)
            if kept_states:
                if c.answered:
                    kept.insert(0, c.state)
                del kept[max(kept_states, 1):]
        if cache is not None:
            held[c.key] = True
            if len(held) > ways:
                held.popitem(last=False)
    return paths


def report(name, calls):
    n = len(calls)
    print(f"## {name}\n")
    print(f"{n} calls, {len(set(c.key for c in calls))} distinct calls, {len(set(c.state for c in calls))} distinct states\n")
    print("| call cache | hits | share of calls | reused states (one per fluid) | solved |")
    print("|---|---:|---:|---:|---:|")
    for sets, ways in [(LIBRARY_SETS, LIBRARY_WAYS), (0, 0), (256, 4), (1024, 4), (4096, 4), (512, 8), (1 << 20, 4)]:
        paths = collections.Counter(replay(calls, sets, ways, 1))
        solved = sum(v for k, v in paths.items() if k.startswith("solved"))
        label = f"{sets} x {ways}" if sets else "none"
        print(f"| {label} | {paths['cache hit']} | {paths['cache hit'] / n:.3f} | {paths['reused state']} | {solved} |")
    print("\n| kept states per fluid string | reused | solved (by input pair) |")
    print("|---:|---:|---|")
    for kept in [0, 1, 2, 4, 16]:
        paths = collections.Counter(replay(calls, LIBRARY_SETS, LIBRARY_WAYS, kept))
        solved = {k[len("solved "):]: v for k, v in paths.items() if k.startswith("solved")}
        listing = ", ".join(f"{k or '-'} {v}" for k, v in sorted(solved.items(), key=lambda kv: -kv[1]))
        print(f"| {kept} | {paths['reused state']} | {sum(solved.values())}: {listing} |")
    # The first call loads CoolProp: left out of the times.
    paths = replay(calls, LIBRARY_SETS, LIBRARY_WAYS, 1)
    by_path = collections.defaultdict(lambda: [0, 0])
    for c, path in list(zip(calls, paths))[1:]:
        entry = by_path[(path, c.caller)]
        entry[0] += 1
        entry[1] += c.ns
    total = sum(e[1] for e in by_path.values())
    print("\nTime of the calls in this run, by how the library answered them (the first call, which loads CoolProp, left out):\n")
    print("| answered by | caller | calls | seconds | µs per call | share |")
    print("|---|---|---:|---:|---:|---:|")
    for (path, caller), (count, ns) in sorted(by_path.items(), key=lambda kv: -kv[1][1]):
        print(f"| {path} | {caller} | {count} | {ns / 1e9:.3f} | {ns / 1e3 / count:.2f} | {ns / total:.3f} |")
    print(f"| all | | {sum(e[0] for e in by_path.values())} | {total / 1e9:.3f} | | |\n")


def run_model(build, model, scratch):
    counter = os.path.join(build, "bench", "libkelvarn_property_counter.so")
    kelvarn = os.path.join(build, "kelvarn")
    for need in (counter, kelvarn):
        if not os.path.exists(need):
            sys.exit(f"call_cache_replay: {need} is missing; build first (scripts/setup.sh)")
    folder = os.path.join(scratch, "run")
    os.makedirs(os.path.join(folder, "Kelvarn_files"), exist_ok=True)
    shutil.copy(counter, os.path.join(folder, "Kelvarn_files", "libCoolProp.so"))
    trace = os.path.join(scratch, os.path.basename(model) + ".trace")
    env = dict(os.environ, KELVARN_PROPERTY_TRACE=trace)
    result = subprocess.run([kelvarn, "run", os.path.abspath(model), "-o", os.path.join(scratch, "out.csv"), "--quiet"],
                            cwd=folder, env=env, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"call_cache_replay: {model} failed (exit {result.returncode}): {result.stderr.strip()}")
    return trace


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs="*", help="model files to run under the counter")
    parser.add_argument("--build-dir", default=os.path.join(here, "build"))
    parser.add_argument("--trace", action="append", default=[], help="a trace written before (repeatable)")
    args = parser.parse_args()
    if not args.models and not args.trace:
        parser.error("give MODEL.json files or --trace FILE")
    for path in args.trace:
        report(path, read_trace(path))
    with tempfile.TemporaryDirectory() as scratch:
        for model in args.models:
            report(model, read_trace(run_model(args.build_dir, model, scratch)))


if __name__ == "__main__":
    main()
