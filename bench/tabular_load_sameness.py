#!/usr/bin/env python3
"""Whether two builds of CoolProp load the same tabular tables the same way,
corrupt ones included: R134a's tables, each case with one table damaged
(random bytes, a cut, a huge array, map or string count, a number of another
type), the damaged bytes written both as the uncompressed copy NAME.bin and,
compressed, as NAME.bin.z, so that a loader that reads either parses them.

    .venv/bin/python bench/tabular_load_sameness.py OLD_LIBRARY NEW_LIBRARY
                                                    [--cases N] [--seed S]

Each library loads every case in a process of its own (BICUBIC&HEOS::R134a,
ALTERNATIVE_TABLES_DIRECTORY set to the case's folder; a load that fails
is refused instead of building tables anew) and prints, per case, either
the error's message or T, D and S of states in both single-phase tables and
on the saturation curve, as the bits of the doubles. Exits 1 with the first
differing cases if the two outputs differ. Reads the good tables from
~/.CoolProp/Tables (run a tabular model once first).
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib

SET = "HelmholtzEOSBackend(R134a[1.0000000000])"
TABLES = ["single_phase_logph", "single_phase_logpT", "pure_saturation", "phase_envelope"]


def make_cases(root, n, seed):
    src = os.path.expanduser(os.path.join("~/.CoolProp/Tables", SET))
    good = {}
    for t in TABLES:
        path = os.path.join(src, t + ".bin.z")
        if not os.path.exists(path):
            sys.exit(f"tabular_load_sameness: no table at {path}; run a model with BICUBIC&HEOS::R134a once first")
        good[t] = zlib.decompress(open(path, "rb").read())
    rng = random.Random(seed)
    for k in range(n):
        folder = os.path.join(root, f"c{k}", SET)
        os.makedirs(folder)
        victim = rng.choice(TABLES[:3])
        b = bytearray(good[victim])
        head = min(len(b), 20000)  # the headers, the names and the first rows
        kind = rng.randrange(5)
        if kind == 0:
            for _ in range(rng.randrange(1, 4)):
                b[rng.randrange(head)] = rng.randrange(256)
        elif kind == 1:
            b = b[: rng.randrange(len(b))]
        elif kind == 2:
            i = rng.randrange(head)
            tag = rng.choice([0xdd, 0xdf, 0xdb, 0xdc, 0xde, 0xda])
            b[i : i + 5] = bytes([tag, 0xFF, 0xFF, rng.randrange(256), rng.randrange(256)])
        elif kind == 3:
            for _ in range(rng.randrange(1, 50)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        else:
            # float64 tags turned into float32, uint64, int64, nil, false
            tags = [i for i in range(min(len(b), 200000)) if b[i] == 0xCB]
            for _ in range(rng.randrange(1, 4)):
                b[rng.choice(tags)] = rng.choice([0xCA, 0xCF, 0xD3, 0xC0, 0xC2])
        for t in TABLES:
            data = bytes(b) if t == victim else good[t]
            with open(os.path.join(folder, t + ".bin"), "wb") as f:
                f.write(data)
            with open(os.path.join(folder, t + ".bin.z"), "wb") as f:
                f.write(zlib.compress(data, 1))


LOADER = r"""
import ctypes, sys
lib, root, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
cp = ctypes.CDLL(lib)
cp.AbstractState_factory.restype = ctypes.c_long
cp.AbstractState_keyed_output.restype = ctypes.c_double
cp.get_param_index.restype = ctypes.c_long
cp.get_input_pair_index.restype = ctypes.c_long
cp.set_config_double.argtypes = [ctypes.c_char_p, ctypes.c_double]
cp.set_config_double(b"MAXIMUM_TABLE_DIRECTORY_SIZE_IN_GB", 1e-12)  # refuse, do not build
outs = [cp.get_param_index(x) for x in (b"T", b"Dmass", b"Smass")]
pairs = ((b"HmassP_INPUTS", (2e5, 3e5, 4.2e5), (2e5, 1e6)), (b"PT_INPUTS", (2e5, 1e6), (260.0, 320.0)),
         (b"PQ_INPUTS", (3e5,), (0.0, 1.0)))
for k in range(n):
    folder = f"{root}/c{k}/"
    cp.set_config_string(b"ALTERNATIVE_TABLES_DIRECTORY", folder.encode())
    err = ctypes.create_string_buffer(2000); ec = ctypes.c_long()
    h = cp.AbstractState_factory(b"BICUBIC&HEOS", b"R134a", ctypes.byref(ec), err, 2000)
    if ec.value:
        print(k, "refused:", err.value.decode().replace(folder, "<case>/"), flush=True)
        continue
    row = []
    for name, first, second in pairs:
        pair = cp.get_input_pair_index(name)
        for a in first:
            for b in second:
                cp.AbstractState_update(h, pair, ctypes.c_double(a), ctypes.c_double(b), ctypes.byref(ec), err, 2000)
                for o in outs:
                    v = cp.AbstractState_keyed_output(h, o, ctypes.byref(ec), err, 2000) if not ec.value else None
                    row.append("E" if ec.value or v is None else v.hex())
    print(k, "loaded:", " ".join(row), flush=True)
"""


def run(lib, root, n):
    r = subprocess.run([sys.executable, "-c", LOADER, lib, root, str(n)], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"tabular_load_sameness: loading with {lib} failed ({r.returncode}): {r.stderr.strip()[-500:]}")
    return r.stdout.splitlines()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--cases", type=int, default=100)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    for lib in (args.old, args.new):
        if not os.path.isfile(lib):
            sys.exit(f"tabular_load_sameness: no library at '{lib}'")
    root = tempfile.mkdtemp(prefix="kelvarn_tabular_cases_")
    try:
        make_cases(root, args.cases, args.seed)
        # The old library first: the new one may write copies, which the old never reads
        old = run(os.path.abspath(args.old), root, args.cases)
        new = run(os.path.abspath(args.new), root, args.cases)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    loaded = sum(" loaded:" in line for line in new)
    if old == new:
        print(f"same: {args.cases} cases ({loaded} loaded, {args.cases - loaded} refused), answers and messages bit for bit")
        return 0
    print("the loads differ:")
    shown = 0
    for a, b in zip(old, new):
        if a != b and shown < 5:
            print("  old:", a[:200])
            print("  new:", b[:200])
            shown += 1
    if len(old) != len(new):
        print(f"  {len(old)} lines against {len(new)}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
