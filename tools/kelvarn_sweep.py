#!/usr/bin/env python3
"""Runs one kelvarn model over a list or a grid of values: each case is its
own `kelvarn run` process in a folder of its own (the property library is
not thread-safe), the cases run on Dask's distributed scheduler, and a
summary CSV gets one row per case with its status and chosen end-of-run
values.

    kelvarn sweep MODEL [--set PATH=VALUES]... [--cases FILE.csv]
                  [-y COLUMN[@TIME]]... [-d DIR] [--workers N | --scheduler ADDRESS]
                  [--timeout S] [--retry-failed] [--plugins DIR]... [--library-dir DIR]
                  [--steady]

A PATH names one value of the model file: `solver.rtol`,
`blocks.valve.parameters[0].C_eev` (a field of a dialog parameter),
`blocks.compressor.inputs[0][0]` (an input constant), `blocks.opening.after`.
VALUES is a comma-separated list (`0.4,0.5,0.6`), or START:STOP:N for N
evenly spaced numbers; anything that is not a number is taken as a string.
Several --set options make a grid (every combination). --cases takes a CSV
whose header names paths and whose rows are the cases (a list); with --set
as well, every row is combined with every grid point.

A COLUMN is a results column (`evaporator.0[4]`) or a signal's name
(`evaporator.Q_tp`, which the summary shows as its column), its value taken
at the last row, or at the last row at or before TIME with COLUMN@TIME; the model
records the columns asked for. Without -y every recorded column is taken
at the last row.

Each case runs in DIR/case_NNNN/ (model.json, results.csv, kelvarn.log:
what kelvarn said, its closing line with the run's wall time included,
status.json); DIR/summary.csv is rewritten as cases finish. DIR defaults
to <model name>_sweep in the current folder. Each case folder gets a
symbolic link Kelvarn_files to the folder of the property library
(--library-dir, default Kelvarn_files/ of the current folder), since the
plug-ins load it relative to their current folder.

By default a local Dask cluster of one single-threaded worker process per
core runs the cases (--workers N for another count), listening on the
loopback interface only; --scheduler ADDRESS sends them to a running
cluster instead, whose workers must see DIR, the kelvarn program and the
library folder at the same paths (a shared file system). A cluster runs
whatever its clients send: reach one at tls:// with --tls-ca-file,
--tls-cert and --tls-key, or keep a tcp:// one on a network of your own. A case that fails or runs past --timeout is reported with its
message and does not stop the others. Running the same command again
resumes an interrupted sweep: a case whose status.json records a finished
run of the same case model is not run again (failed ones too, unless
--retry-failed).

Every value is checked before the first case runs: a path the model does
not have, a value of another kind than the one it replaces (a word for a
number), a number that is not finite (nan, inf, 1e400), an empty value or
a range that is not START:STOP:N is refused, naming the option or the
file, line and column. Outputs (the summary, DIR) that would take the
place of an input (the model, the cases, a file the model reads) are
refused by file identity.

Exit status: 0 every case ran; 1 a case failed or timed out, or a file of
the sweep could not be written once cases had started; 2 bad input or
usage (nothing run, nothing written); 130 interrupted.

With --steady each case is its operating point instead of a run: `kelvarn
steady` solves it (DIR/case_NNNN/solved.json, and results.csv with the one
row of the solution), and the summary takes its values from that row.
Cases that differ only in the last swept path form a chain, solved along
that path on one worker: first the case whose value is nearest the
model's own (the one its initial states fit), then outwards, each case
from the values its neighbour's solve found (start.json), so that the
refrigerant charge of the model's initial states is carried along the
chain. With two swept paths or more, the cases where the chains start are
solved first, as a chain of their own along the second-to-last path (from
the case nearest the model's own values), so every chain starts from a
solved neighbour. A case that fails is tried once more from its other
neighbour. The chains run in parallel: a chain's first case alone, then
its two sides as tasks of their own, and each case of the spine starts its
chain as soon as it is solved.
"""

import argparse
import csv
import hashlib
import itertools
import json
import math
import os
import re
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvarn_tools import InputError  # noqa: E402
from kelvarn_tools.model import load_model, strip_comments  # noqa: E402,F401

STATUS_FILE = "status.json"
FINISHED = ("ok", "failed", "timeout")


# --- The model file --------------------------------------------------------

# What a model's "solver" object may hold (a sweep may add any of them).
SOLVER_KEYS = ("method", "start", "start_time", "stop_time", "step", "output_interval", "rtol", "atol", "max_step",
               "initial_step")

PATH_TOKEN = re.compile(r"\.?([A-Za-z_][A-Za-z0-9_]*)|\[(\d+)\]")


def parse_path(path):
    keys, pos = [], 0
    while pos < len(path):
        m = PATH_TOKEN.match(path, pos)
        if not m or (pos == 0 and path[0] == "."):
            raise InputError(f"'{path}': not a path into the model (write e.g. blocks.valve.parameters[0].C_eev)")
        keys.append(m.group(1) if m.group(1) is not None else int(m.group(2)))
        pos = m.end()
    if not keys or not isinstance(keys[0], str):
        raise InputError(f"'{path}': not a path into the model (write e.g. blocks.valve.parameters[0].C_eev)")
    return keys


def set_path(model, path, value, model_path):
    """Sets the value at `path`, which must exist (a solver setting may be
    new). A number replaces a number, a string a string: the text of a
    value is kept as a string where the model has one (a fluid name "134"),
    and a word where the model has a number is refused."""
    keys = parse_path(path)
    node, walked = model, ""
    for n, key in enumerate(keys):
        last = n == len(keys) - 1
        if isinstance(key, str):
            if not isinstance(node, dict):
                raise InputError(f"{model_path}: '{walked}' is not an object, so '{path}' names nothing")
            new_setting = last and walked == "solver" and key in SOLVER_KEYS
            if key not in node and not new_setting:
                known = ", ".join(sorted(node)) or "none"
                if walked == "solver":
                    known = ", ".join(SOLVER_KEYS)
                    raise InputError(f"{model_path}: '{path}': the solver has no setting '{key}' (it takes: {known})")
                raise InputError(f"{model_path}: '{path}': {walked or 'the model'} has no '{key}' (it has: {known})")
        else:
            if not isinstance(node, list):
                raise InputError(f"{model_path}: '{walked}' is not a list, so '{path}' names nothing")
            if key >= len(node):
                raise InputError(f"{model_path}: '{path}': {walked} has {len(node)} elements, no [{key}]")
        if last:
            old = node.get(key) if isinstance(node, dict) else node[key]
            if isinstance(old, (dict, list)):
                raise InputError(f"{model_path}: '{path}' is a whole {'object' if isinstance(old, dict) else 'list'}; name one value in it")
            node[key] = fitted_value(path, old, value, model_path)
        else:
            node = node[key]
            walked += (f".{key}" if walked else key) if isinstance(key, str) else f"[{key}]"


class Value:
    """A value of a sweep: what it parsed as, its text, and where it came
    from (an option or a file, line and column) for messages."""

    def __init__(self, text, where):
        self.text, self.where = text.strip(), where
        self.value = parse_value(text)

    def __repr__(self):
        return repr(self.value)

    def __eq__(self, other):
        return (self.value == other.value) if isinstance(other, Value) else self.value == other


def fitted_value(path, old, value, model_path):
    """`value` as the model's value at `path` (`old`, None for a new solver
    setting) takes it; InputError when it cannot."""
    v = value.value if isinstance(value, Value) else value
    # A sweep's value: the caller names where it came from.
    where = "" if isinstance(value, Value) else f"'{path}': "
    if path == "solver.start":
        text = value.text if isinstance(value, Value) else str(v)
        if text not in ("initial", "steady"):
            raise InputError(f"{where}'solver.start' takes initial or steady, and '{text}' is neither")
        return text
    if isinstance(old, str) and isinstance(value, Value):
        return value.text  # a fluid name, a method: the text as written
    if isinstance(old, (int, float)) and not isinstance(old, bool) or old is None and path != "solver.method":
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise InputError(f"{where}'{path}' takes a number, and '{v}' is not one")
    return v


def absolute_files(model, model_dir):
    """Time-series files are relative to the model file: make them absolute,
    since the case models live elsewhere."""
    for block in model["blocks"].values():
        if isinstance(block, dict) and block.get("type") == "timeseries" and isinstance(block.get("file"), str):
            block["file"] = os.path.normpath(os.path.join(model_dir, block["file"]))


# --- Cases -----------------------------------------------------------------

def parse_value(text):
    t = text.strip()
    try:
        return int(t) if re.fullmatch(r"[+-]?\d+", t) else float(t)
    except ValueError:
        return t


def check_number(v, where, text=None):
    if isinstance(v, float) and not math.isfinite(v):
        raise InputError(f"{where}: '{text if text is not None else v}' is not a finite number "
                         "(a model holds finite numbers only)")
    return v


def parse_values(path, text):
    """The values of --set PATH=TEXT: a list a,b,c or START:STOP:N."""
    where = f"--set {path}={text}"
    parts = text.split(":")
    if len(parts) == 3:
        a, b, n = (parse_value(p) for p in parts)
        if all(isinstance(v, (int, float)) for v in (a, b)):
            # two numbers and something after them: a range, or nothing
            if not isinstance(n, int) or n < 1:
                raise InputError(f"{where}: START:STOP:N needs a whole number N of at least 1, not '{parts[2].strip()}'")
            check_number(a, where, parts[0].strip())
            check_number(b, where, parts[1].strip())
            # rounded to 12 digits: 0.66, not 0.6599999999999999
            values = [a] if n == 1 else [float(f"{a + (b - a) * k / (n - 1):.12g}") for k in range(n)]
            return [Value(repr(v), where) for v in values]
    values = [Value(v, where) for v in text.split(",")]
    if any(v.text == "" for v in values):
        raise InputError(f"{where}: an empty value in the list")
    for v in values:
        check_number(v.value, where, v.text)
    return values


def read_cases(cases_file):
    """The rows of a cases CSV (a byte-order mark allowed), each cell a Value."""
    try:
        with open(cases_file, newline="", encoding="utf-8-sig") as f:
            table = [(n, r) for n, r in enumerate(csv.reader(f), start=1) if r and not r[0].startswith("#")]
    except OSError as e:
        raise InputError(f"{cases_file}: cannot read the cases: {e.strerror}")
    except UnicodeDecodeError as e:
        raise InputError(f"{cases_file}: not a CSV of cases (byte {e.start} is not UTF-8 text)")
    except csv.Error as e:
        raise InputError(f"{cases_file}: not a CSV of cases ({e})")
    if len(table) < 2:
        raise InputError(f"{cases_file}: needs a header of paths and at least one case")
    line, header = table[0][0], [h.strip() for h in table[0][1]]
    for col, p in enumerate(header, start=1):
        if not p:
            raise InputError(f"{cases_file}: line {line}, column {col}: an empty path in the header")
        try:
            parse_path(p)
        except InputError as e:
            raise InputError(f"{cases_file}: line {line}, column {col}: {e}")
    rows = []
    for n, r in table[1:]:
        if len(r) != len(header):
            raise InputError(f"{cases_file}: line {n} has {len(r)} values for {len(header)} paths")
        row = []
        for col, (p, text) in enumerate(zip(header, r), start=1):
            v = Value(text, f"{cases_file}: line {n}, column {col} ({p})")
            if v.text == "":
                raise InputError(f"{v.where}: an empty value")
            check_number(v.value, v.where, v.text)
            row.append((p, v))
        rows.append(row)
    return rows


def build_cases(sets, cases_file, keep_text=False):
    """A list of cases, each an ordered list of (path, value); with
    keep_text each value is a Value (its text and where it was given)."""
    rows = read_cases(cases_file) if cases_file else [[]]
    grid = []
    for s in sets:
        if "=" not in s:
            raise InputError(f"--set {s}: write PATH=VALUES (for example solver.rtol=1e-6,1e-8)")
        path, text = s.split("=", 1)
        path = path.strip()
        try:
            parse_path(path)
        except InputError as e:
            raise InputError(f"--set {s}: {e}")
        grid.append([(path, v) for v in parse_values(path, text)])
    cases = [row + list(point) for row in rows for point in itertools.product(*grid)]
    paths = [p for p, _ in cases[0]]
    if len(set(paths)) != len(paths):
        raise InputError(f"a path is given twice: {', '.join(sorted({p for p in paths if paths.count(p) > 1}))}")
    if not paths:
        raise InputError("nothing to sweep: give --set PATH=VALUES or --cases FILE")
    return cases if keep_text else [plain(c) for c in cases]


def plain(case):
    """A case's values as plain numbers and strings."""
    return [(p, v.value if isinstance(v, Value) else v) for p, v in case]


def parse_output(text):
    name, at = text, None
    if "@" in text:
        name, t = text.rsplit("@", 1)
        try:
            at = float(t)
        except ValueError:
            raise InputError(f"-y {text}: the time after @ must be a number")
        check_number(at, f"-y {text}", t)
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*\.(\d+\[\d+\]|[A-Za-z_][A-Za-z0-9_]*)", name):
        raise InputError(f"-y {text}: a results column is block.port[element] or a signal's name block.name, "
                         "for example evaporator.0[4] or evaporator.Q_tp")
    return name, at


def resolve_names(outputs, kelvarn, model_path, plugins):
    """Outputs named block.name become the results columns block.port[element]
    that `kelvarn describe MODEL --json` gives them."""
    if all(re.fullmatch(r".*\[\d+\]", name) for name, _ in outputs):
        return outputs
    import subprocess
    cmd = [kelvarn, "describe", model_path, "--json"]
    for p in plugins:
        cmd += ["--plugins", p]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise InputError(f"cannot ask {kelvarn} for the model's signal names: {e}")
    if r.returncode != 0:
        raise InputError(r.stderr.strip().removeprefix("kelvarn: ") or f"kelvarn describe failed with status {r.returncode}")
    columns, names = {}, {}
    for block in json.loads(r.stdout)["blocks"]:
        names[block["name"]] = []
        for port in block["outputs"]:
            for e in port["elements"]:
                if "name" in e:
                    columns[e["name"]] = e["column"]
                    names[block["name"]].append(e["name"].split(".", 1)[1])
    resolved = []
    for name, at in outputs:
        if not re.fullmatch(r".*\[\d+\]", name):
            if name not in columns:
                block, signal = name.split(".", 1)
                if block not in names:
                    raise InputError(f"-y {name}: the model has no block '{block}'")
                raise InputError(f"-y {name}: block '{block}' has no output named '{signal}' (its names: "
                                 f"{', '.join(names[block]) or 'none'}; 'kelvarn describe {model_path}' lists them)")
            name = columns[name]
        resolved.append((name, at))
    return resolved


def case_model(model, model_path, case, outputs):
    m = json.loads(json.dumps(model))
    for path, value in case:
        try:
            set_path(m, path, value, model_path)
        except InputError as e:
            if not isinstance(value, Value) or value.where.startswith(model_path):
                raise
            raise InputError(f"{value.where}: {e}")
    absolute_files(m, os.path.dirname(os.path.abspath(model_path)))
    if outputs and isinstance(m.get("record"), list):
        for name, _ in outputs:
            if name not in m["record"]:
                m["record"].append(name)
    return json.dumps(m, indent=1) + "\n"


# --- One case (runs on a Dask worker) ---------------------------------------

def run_case(kelvarn, case_dir, plugins, timeout, malloc_trim=None, steady_from=None):
    """Runs `kelvarn run` in case_dir; returns the status, the message and
    the wall time. Never raises for a failing model. malloc_trim is the
    sweep's own MALLOC_TRIM_THRESHOLD_ (None: unset). With steady_from (a
    model file name in case_dir), runs `kelvarn steady` on it instead: the
    solved model goes to solved.json, the operating point to results.csv."""
    import subprocess
    import sys as _sys
    import time as _time

    def die_with_the_worker():
        # A stopped sweep takes its worker processes down; their kelvarn
        # runs go with them (Linux: PR_SET_PDEATHSIG = 1, SIGKILL = 9).
        if _sys.platform.startswith("linux"):
            import ctypes
            ctypes.CDLL(None, use_errno=True).prctl(1, 9)

    # Not --quiet: kelvarn.log keeps the run's own account (the start at
    # equilibrium and its seconds, the closing line with the run's wall time).
    cmd = [kelvarn, "run", "model.json", "-o", "results.csv"]
    if steady_from:
        cmd = [kelvarn, "steady", steady_from, "-o", "solved.json", "--csv", "results.csv", "--quiet"]
    for p in plugins:
        cmd += ["--plugins", p]
    # Dask's nanny starts its workers with MALLOC_TRIM_THRESHOLD_=65536,
    # which makes CoolProp's many small allocations return memory to the
    # system all the time (a run 10 to 30 % slower): kelvarn gets the
    # sweep's own setting instead.
    env = {k: v for k, v in os.environ.items() if k != "MALLOC_TRIM_THRESHOLD_"}
    if malloc_trim is not None:
        env["MALLOC_TRIM_THRESHOLD_"] = malloc_trim
    start = _time.monotonic()
    status, message, log = "ok", "", ""
    try:
        r = subprocess.run(cmd, cwd=case_dir, capture_output=True, text=True, timeout=timeout,
                           preexec_fn=die_with_the_worker, env=env)
        log = r.stderr
        if r.returncode < 0:  # killed from outside: not a result of the case
            status, message = "interrupted", f"kelvarn was stopped by signal {-r.returncode}"
        elif r.returncode != 0:
            lines = [ln.strip() for ln in r.stderr.splitlines() if ln.strip()]
            status = "failed"
            message = f"exit status {r.returncode}: " + (" | ".join(lines[-3:]) if lines else "no message")
    except subprocess.TimeoutExpired as e:
        status = "timeout"
        message = f"stopped after the time limit of {timeout:g} s"
        log = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
    except OSError as e:
        status, message = "failed", f"cannot start {kelvarn}: {e.strerror}"
    seconds = _time.monotonic() - start
    try:
        with open(os.path.join(case_dir, "kelvarn.log"), "w") as f:
            f.write(log)
    except OSError:
        pass
    return {"status": status, "message": message, "seconds": round(seconds, 3)}


def carry_start(case, neighbour, solved, swept):
    """The case model with the start values a neighbour's solve found: every
    memory block's "initial", plug-in's "initial_states" and dialog
    parameter field that the neighbour's solved model changed against the
    neighbour's own model (its initial states), except the swept paths."""
    out = json.loads(json.dumps(case))
    for name, sb in solved.get("blocks", {}).items():
        nb, cb = neighbour["blocks"].get(name), out["blocks"].get(name)
        if not isinstance(nb, dict) or not isinstance(cb, dict):
            continue
        for key in ("initial", "initial_states"):
            if key in sb and sb[key] != nb.get(key) and f"blocks.{name}.{key}" not in swept:
                cb[key] = sb[key]
        sp, np_, cp = sb.get("parameters"), nb.get("parameters"), cb.get("parameters")
        if not (isinstance(sp, list) and isinstance(np_, list) and isinstance(cp, list)):
            continue
        for i, (s_i, n_i) in enumerate(zip(sp, np_)):
            if isinstance(s_i, dict) and isinstance(n_i, dict) and i < len(cp) and isinstance(cp[i], dict):
                for field, v in s_i.items():
                    if n_i.get(field) != v and f"blocks.{name}.parameters[{i}].{field}" not in swept:
                        cp[i][field] = v
    return out


def run_chain(kelvarn, case_dirs, plugins, timeout, malloc_trim, swept, pivot=0, seed=None):
    """Solves the operating points of case_dirs along their chain: first
    case_dirs[pivot] from its own initial values, then outwards in both
    directions, each case from its solved neighbour towards the pivot (a
    case whose neighbour failed from the last one solved on that side);
    a case that failed is tried once more from its other neighbour.
    A seed is the record of the pivot case, solved already (by the spine).
    Returns one record per case, as run_case, in the order of case_dirs."""
    def solve(i, j):
        d, neighbour = case_dirs[i], case_dirs[j] if j is not None else None
        with open(os.path.join(d, "model.json")) as f:
            case = json.load(f)
        start = "model.json"
        if neighbour is not None:
            with open(os.path.join(neighbour, "model.json")) as f:
                n_model = json.load(f)
            with open(os.path.join(neighbour, "solved.json")) as f:
                n_solved = json.load(f)
            with open(os.path.join(d, "start.json"), "w") as f:
                json.dump(carry_start(case, n_model, n_solved, swept), f, indent=1)
            start = "start.json"
        rec = run_case(kelvarn, d, plugins, timeout, malloc_trim, steady_from=start)
        if rec["status"] == "ok":
            rec["started_from"] = os.path.basename(neighbour) if neighbour else "its initial values"
        return rec

    n = len(case_dirs)
    pivot = min(max(pivot, 0), n - 1)
    records = [None] * n
    if seed is not None:
        records[pivot] = seed
    for side in (range(pivot, n), range(pivot - 1, -1, -1)):
        last = pivot if side.start != pivot and records[pivot]["status"] == "ok" else None
        for i in side:
            if records[i] is not None:  # the seed
                last = i if records[i]["status"] == "ok" else None
                continue
            records[i] = solve(i, last)
            if records[i]["status"] == "ok":
                last = i
    # Once more from the other neighbour, where that one was solved.
    for i in range(n):
        if records[i]["status"] != "failed":
            continue
        for j in (i + 1, i - 1) if i >= pivot else (i - 1, i + 1):
            if 0 <= j < n and records[j]["status"] == "ok" and records[j].get("started_from") != case_name_of(case_dirs[i]):
                first = records[i]
                rec = solve(i, j)
                rec["seconds"] = round(rec["seconds"] + first["seconds"], 3)
                if rec["status"] != "ok":
                    rec["message"] = first["message"]
                records[i] = rec
                break
    return records


def case_name_of(case_dir):
    return os.path.basename(case_dir)


def get_path(model, path):
    """The value at `path`, or None."""
    node = model
    for key in parse_path(path):
        try:
            node = node[key]
        except (KeyError, IndexError, TypeError):
            return None
    return node


# --- Results ---------------------------------------------------------------

def end_values(case_dir, outputs):
    """Values of the chosen columns, the time reached, and a message for
    columns that the results lack. Reads the rows once, keeping only the
    last one and, for each COLUMN@TIME, the last one at or before TIME."""
    path = os.path.join(case_dir, "results.csv")
    try:
        f = open(path, newline="", errors="replace")
    except OSError:
        return {}, None, "no results file"
    with f:
        reader = csv.reader(f)
        header = next(reader, None)
        if not header:
            return {}, None, "no rows in the results"
        times = sorted({at for _, at in outputs if at is not None})
        last, at_time = None, {}
        for row in reader:
            if len(row) != len(header):
                break  # a row cut off by a stop
            try:
                t = float(row[0])
            except ValueError:
                break
            last = row
            for at in times:
                if t <= at:
                    at_time[at] = row
    if last is None:
        return {}, None, "no complete row in the results"
    wanted = outputs or [(c, None) for c in header[1:]]
    values, missing = {}, []
    for name, at in wanted:
        key = name if at is None else f"{name}@{at:g}"
        row = last if at is None else at_time.get(at)
        if name not in header:
            missing.append(name)
        values[key] = row[header.index(name)] if row is not None and name in header else ""
    message = f"no column {', '.join(missing)} in the results" if missing else ""
    return values, float(last[0]), message


def output_keys(outputs, first_values):
    if outputs:
        return [n if at is None else f"{n}@{at:g}" for n, at in outputs]
    return list(first_values)


def write_summary(path, cases, records, outputs):
    paths = [p for p, _ in cases[0]]
    keys = output_keys(outputs, next((r.get("outputs", {}) for r in records if r and r.get("outputs")), {}))
    tmp = path + ".tmp"
    with open(tmp, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["case", *paths, "status", "message", "t_end", "wall_s", *keys])
        for n, (case, rec) in enumerate(zip(cases, records), start=1):
            rec = rec or {"status": "pending"}
            out = rec.get("outputs", {})
            w.writerow([case_name(n), *[v for _, v in case], rec["status"], rec.get("message", ""),
                        rec.get("t_end", ""), rec.get("seconds", ""), *[out.get(k, "") for k in keys]])
    os.replace(tmp, path)


def case_name(n):
    return f"case_{n:04d}"


def read_status(case_dir):
    try:
        with open(os.path.join(case_dir, STATUS_FILE)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def write_status(case_dir, record):
    tmp = os.path.join(case_dir, STATUS_FILE + ".tmp")
    with open(tmp, "w") as f:
        json.dump(record, f, indent=1)
    os.replace(tmp, os.path.join(case_dir, STATUS_FILE))


class Progress:
    """Cases done, on standard error: a bar on a terminal, else a line per case."""

    def __init__(self, total, already):
        self.total, self.done, self.failed = total, already, 0
        self.tty = sys.stderr.isatty()
        self.start = time.monotonic()
        self.show()

    def case(self, name, rec):
        self.done += 1
        if rec["status"] != "ok":
            self.failed += 1
        if not self.tty:
            extra = f": {rec['message']}" if rec.get("message") else ""
            print(f"kelvarn sweep: {name} {rec['status']} ({rec.get('seconds', 0):.1f} s){extra}", file=sys.stderr)
        self.show()

    def show(self):
        if not self.tty:
            return
        width = 30
        filled = int(width * self.done / self.total) if self.total else width
        bar = "#" * filled + "." * (width - filled)
        failed = f", {self.failed} failed" if self.failed else ""
        sys.stderr.write(f"\r[{bar}] {self.done}/{self.total} cases{failed}, {time.monotonic() - self.start:.0f} s ")
        sys.stderr.flush()

    def finish(self):
        if self.tty:
            sys.stderr.write("\n")


# --- The sweep -------------------------------------------------------------

def stop_on_signal(signum, frame):
    raise KeyboardInterrupt


def default_kelvarn():
    env = os.environ.get("KELVARN_PROGRAM")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(os.path.dirname(here), "build", "kelvarn")


def folder_name(name, fallback):
    """The model's name as one plain folder name: it never makes a path
    ("../../x" and "/etc" stay inside the current folder)."""
    safe = re.sub(r"[^A-Za-z0-9_.-]", "_", name).lstrip(".-")
    return safe or fallback


def same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return False


def inputs_of(args, model, kelvarn, library_dir, plugins):
    """The files a sweep reads, each with what it is."""
    found = [(args.model, "the model file")]
    if args.cases:
        found.append((args.cases, "the cases file"))
    model_dir = os.path.dirname(os.path.abspath(args.model))
    for name, block in model["blocks"].items():
        if isinstance(block, dict) and block.get("type") == "timeseries" and isinstance(block.get("file"), str):
            found.append((os.path.join(model_dir, block["file"]), f"the file block '{name}' reads"))
    found += [(f, "a TLS file") for f in (args.tls_ca_file, args.tls_cert, args.tls_key) if f]
    found.append((kelvarn, "the kelvarn program"))
    if os.path.isdir(library_dir):
        found += [(os.path.join(library_dir, f), "a file of the property library") for f in os.listdir(library_dir)]
    for d in plugins:
        if os.path.isdir(d):
            found += [(os.path.join(d, f), "a plug-in") for f in os.listdir(d)]
    return found


# What a case folder holds: the sweep removes a case folder (to run it
# again) only when it holds nothing else.
CASE_FILES = {"model.json", "results.csv", "kelvarn.log", STATUS_FILE, STATUS_FILE + ".tmp", "Kelvarn_files",
              "solved.json", "start.json"}


def check_outputs(args, sweep_dir, summary, case_dirs, inputs):
    """Refuses, before anything is written, outputs that cannot be written
    or that would take the place of an input (compared by identity)."""
    if os.path.exists(sweep_dir) and not os.path.isdir(sweep_dir):
        raise InputError(f"-d {args.dir or sweep_dir}: '{sweep_dir}' is a file, not a folder")
    parent = os.path.dirname(sweep_dir)
    while parent and not os.path.exists(parent):
        parent = os.path.dirname(parent)
    if parent and not os.path.isdir(parent):
        raise InputError(f"-d {args.dir or sweep_dir}: '{parent}' is a file, not a folder")
    if os.path.isdir(summary):
        raise InputError(f"--summary {args.summary or summary}: '{summary}' is a folder")
    summary_dir = os.path.dirname(summary)
    inside = summary_dir == sweep_dir or summary_dir.startswith(sweep_dir + os.sep)
    if not inside and not os.path.isdir(summary_dir):
        raise InputError(f"--summary {args.summary or summary}: no folder '{summary_dir}' to write it in")
    for path, what in inputs:
        if same_file(summary, path):
            raise InputError(f"--summary {args.summary or summary}: '{summary}' is {what} '{path}'; give another file "
                             "(nothing was written)")
        absolute = os.path.realpath(path)
        for d in [sweep_dir] + case_dirs:
            if os.path.isdir(d) and same_file(d, path):
                raise InputError(f"-d {args.dir or sweep_dir}: '{d}' is {what} '{path}'")
        for d in case_dirs:
            if os.path.isdir(d) and absolute.startswith(os.path.realpath(d) + os.sep):
                raise InputError(f"-d {args.dir or sweep_dir}: the case folder '{d}' holds {what} '{path}'; "
                                 "give the sweep another folder (nothing was written)")
    for name in ("sweep.json", ".lock"):
        for path, what in inputs:
            if same_file(os.path.join(sweep_dir, name), path):
                raise InputError(f"-d {args.dir or sweep_dir}: '{os.path.join(sweep_dir, name)}' is {what} '{path}'")
    for d in case_dirs:
        if os.path.lexists(d) and not os.path.isdir(d) or os.path.islink(d):
            raise InputError(f"-d {args.dir or sweep_dir}: '{d}' is not a case folder of a sweep; give the sweep "
                             "another folder (nothing was written)")
        if os.path.isdir(d):
            other = sorted(set(os.listdir(d)) - CASE_FILES)
            if other:
                raise InputError(f"-d {args.dir or sweep_dir}: '{d}' holds files a sweep does not make "
                                 f"({', '.join(other[:3])}{', ...' if len(other) > 3 else ''}); give the sweep another "
                                 "folder (nothing was written)")


def main(argv):
    try:
        return sweep_main(argv)
    except OSError as e:
        # A file of the sweep that cannot be written once it has started.
        name = f" '{e.filename}'" if e.filename else ""
        print(f"kelvarn sweep: cannot write{name}: {e.strerror or e}", file=sys.stderr)
        return 1


def sweep_main(argv):
    ap = argparse.ArgumentParser(prog="kelvarn sweep", description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n\n".join(__doc__.split("\n\n")[2:]))
    ap.add_argument("model", help="the model file")
    ap.add_argument("--set", action="append", default=[], metavar="PATH=VALUES", help="values of one path (a grid with several)")
    ap.add_argument("--cases", metavar="FILE", help="a CSV of cases: a header of paths, one case per row")
    ap.add_argument("-y", "--output", action="append", default=[], metavar="COLUMN[@TIME]", help="an end-of-run value for the summary")
    ap.add_argument("-d", "--dir", help="folder of the sweep (default: <model name>_sweep)")
    ap.add_argument("--summary", help="summary CSV (default: DIR/summary.csv)")
    ap.add_argument("--workers", type=int, help="worker processes of the local cluster (default: one per core)")
    ap.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler (tcp://host:8786) instead of a local cluster")
    ap.add_argument("--tls-ca-file", metavar="PEM", help="with --scheduler tls://...: the certificate authority of the cluster")
    ap.add_argument("--tls-cert", metavar="PEM", help="with --scheduler tls://...: this client's certificate")
    ap.add_argument("--tls-key", metavar="PEM", help="with --scheduler tls://...: this client's private key")
    ap.add_argument("--timeout", type=float, default=3600.0, help="seconds a case may run (default 3600)")
    ap.add_argument("--retry-failed", action="store_true", help="run failed and timed-out cases again when resuming")
    ap.add_argument("--plugins", action="append", default=[], metavar="DIR", help="passed on to kelvarn run")
    ap.add_argument("--library-dir", default="Kelvarn_files", help="folder of the property library (default: Kelvarn_files)")
    ap.add_argument("--kelvarn", default=default_kelvarn(), help="the kelvarn program")
    ap.add_argument("--steady", action="store_true",
                    help="solve each case's operating point (kelvarn steady) instead of running it; cases that differ "
                         "only in the last swept path are solved in order, each from its neighbour's solution")
    args = ap.parse_args(argv)

    try:
        model = load_model(args.model)
        cases = build_cases(args.set, args.cases, keep_text=True)
        outputs = [parse_output(o) for o in args.output]
        if args.workers is not None and args.workers < 1:
            raise InputError(f"--workers {args.workers}: needs at least one worker")
        if args.workers is not None and args.scheduler:
            raise InputError("--workers sizes the local cluster; with --scheduler the cluster has its own workers")
        tls = [args.tls_ca_file, args.tls_cert, args.tls_key]
        if any(tls) and not all(tls):
            raise InputError("--tls-ca-file, --tls-cert and --tls-key go together")
        if any(tls) and not (args.scheduler or "").startswith("tls://"):
            raise InputError("the TLS options are for a scheduler at tls://HOST:PORT (--scheduler)")
        for f in filter(None, tls):
            if not os.path.isfile(f):
                raise InputError(f"no such file '{f}'")
        if not args.timeout > 0 or not math.isfinite(args.timeout):
            raise InputError(f"--timeout {args.timeout:g}: needs a positive number of seconds")
        kelvarn = os.path.abspath(args.kelvarn)
        if not os.access(kelvarn, os.X_OK):
            raise InputError(f"the kelvarn program '{kelvarn}' is missing (build it with scripts/setup.sh, or give --kelvarn)")
        library_dir = os.path.abspath(args.library_dir)
        if not os.path.isfile(os.path.join(library_dir, "libCoolProp.so")):
            raise InputError(f"no property library in '{library_dir}' (libCoolProp.so); run from the repository's "
                             "root or the build folder, or give --library-dir")
        plugins = [os.path.abspath(p) for p in args.plugins]
        outputs = resolve_names(outputs, kelvarn, args.model, plugins)
        stem = folder_name(os.path.splitext(os.path.basename(args.model))[0], "model")
        name = folder_name(model["name"], stem) if isinstance(model.get("name"), str) else stem
        sweep_dir = os.path.abspath(args.dir or f"{name}_sweep")
        texts = [case_model(model, args.model, c, outputs) for c in cases]
        cases = [plain(c) for c in cases]
        summary = os.path.abspath(args.summary or os.path.join(sweep_dir, "summary.csv"))
        case_dirs = [os.path.join(sweep_dir, case_name(n)) for n in range(1, len(cases) + 1)]
        check_outputs(args, sweep_dir, summary, case_dirs, inputs_of(args, model, kelvarn, library_dir, plugins))
        try:
            os.makedirs(sweep_dir, exist_ok=True)
            lock = open(os.path.join(sweep_dir, ".lock"), "w")
        except OSError as e:
            raise InputError(f"-d {args.dir or sweep_dir}: cannot make the sweep's folder '{sweep_dir}': {e.strerror}")
    except InputError as e:
        print(f"kelvarn sweep: {e}", file=sys.stderr)
        return 2

    # one sweep at a time in a folder
    import fcntl
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        print(f"kelvarn sweep: another sweep is running in {sweep_dir}", file=sys.stderr)
        return 2
    records, todo = [None] * len(cases), []
    for n, (case, text) in enumerate(zip(cases, texts), start=1):
        d = os.path.join(sweep_dir, case_name(n))
        # a steady solve of a case is another result than its run
        digest = hashlib.sha256((text + ("#steady\n" if args.steady else "")).encode()).hexdigest()
        old = read_status(d)
        if old and old.get("model_sha256") == digest and old.get("status") in FINISHED and \
                not (args.retry_failed and old["status"] != "ok"):
            records[n - 1] = old
            continue
        if os.path.isdir(d):
            shutil.rmtree(d)
        os.makedirs(d)
        with open(os.path.join(d, "model.json"), "w") as f:
            f.write(text)
        os.symlink(library_dir, os.path.join(d, "Kelvarn_files"))
        todo.append((n, d, digest))
    with open(os.path.join(sweep_dir, "sweep.json"), "w") as f:
        json.dump({"model": os.path.abspath(args.model), "cases": [dict(c) for c in cases],
                   "outputs": args.output}, f, indent=1)
    write_summary(summary, cases, records, outputs)
    done_before = len(cases) - len(todo)
    print(f"kelvarn sweep: {len(cases)} cases in {sweep_dir}: {len(todo)} to run"
          + (f", {done_before} finished before" if done_before else ""), file=sys.stderr)

    interrupted = False
    if todo:
        import logging
        from distributed import Client, LocalCluster, as_completed
        cluster = None
        try:
            if args.scheduler:
                security = None
                if args.tls_ca_file:
                    from distributed.security import Security
                    security = Security(tls_ca_file=args.tls_ca_file, tls_client_cert=args.tls_cert,
                                        tls_client_key=args.tls_key, require_encryption=True)
                client = Client(args.scheduler, timeout="30s", security=security)
            else:
                # The workers ignore Ctrl-C (they inherit the ignored signal,
                # and so do their kelvarn runs): the sweep itself stops them.
                previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
                try:
                    # on the loopback interface only: nothing off this machine
                    # can reach the scheduler or the workers
                    cluster = LocalCluster(n_workers=args.workers or os.cpu_count() or 1, threads_per_worker=1,
                                           processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                           silence_logs=logging.CRITICAL)  # no shutdown noise
                finally:
                    signal.signal(signal.SIGINT, previous)
                client = Client(cluster)
        except (OSError, TimeoutError, ValueError, TypeError) as e:
            print(f"kelvarn sweep: cannot reach the Dask scheduler {args.scheduler or '(local cluster)'}: {e}", file=sys.stderr)
            return 2
        progress = Progress(len(cases), done_before)
        futures = {}
        # A job manager stops with SIGTERM: handled as an interruption.
        signal.signal(signal.SIGTERM, stop_on_signal)
        try:
            trim = os.environ.get("MALLOC_TRIM_THRESHOLD_")
            def take(chain, fut, skip=(), write=True):
                """The records of a finished task, into the summary (unless
                not `write`: only returned)."""
                try:
                    recs = fut.result()
                    recs = recs if isinstance(recs, list) else [recs]
                except Exception as e:  # the worker died or the task could not run
                    recs = [{"status": "failed", "message": f"the case did not run: {type(e).__name__}: {e}",
                             "seconds": 0.0}] * len(chain)
                for (n, d, digest), rec in zip(chain if write else [], recs):
                    if n in skip:
                        continue
                    rec = dict(rec)
                    values, t_end, missing = end_values(d, outputs)
                    rec.update(outputs=values, t_end=t_end if t_end is not None else "", model_sha256=digest,
                               values=dict(cases[n - 1]))
                    if rec["status"] == "ok" and missing:
                        rec["status"], rec["message"] = "failed", missing
                    write_status(d, rec)
                    records[n - 1] = rec
                    write_summary(summary, cases, records, outputs)
                    progress.case(case_name(n), rec)
                return recs

            if args.steady:
                # The cases that differ only in the last swept path form a
                # chain, in order along it. Each chain starts where the last
                # path is nearest its value in the model itself (the case its
                # initial states fit), and, with two paths or more, from that
                # case solved first along the second-to-last path (the spine),
                # outwards from the model's own value there too. A chain's
                # first case (its pivot) is solved alone; the two sides
                # beyond it then run as tasks of their own, each from the
                # pivot's solution, and every spine case seeds its chain as
                # soon as it is solved: the map waits only for the cases a
                # case starts from, never for a whole chain or the whole
                # spine. The cases and their starts are those of solving
                # each chain in one go (run_chain), so the answers are too.
                chains = {}
                for item in todo:
                    chains.setdefault(tuple(v for _, v in cases[item[0] - 1][:-1]), []).append(item)
                swept = [p for p, _ in cases[0]]

                def pivot_of(values, own):
                    if isinstance(own, (int, float)) and not isinstance(own, bool) and \
                            all(isinstance(v, (int, float)) for v in values):
                        return min(range(len(values)), key=lambda k: abs(values[k] - own))
                    return 0

                pivots = {key: pivot_of([cases[nn - 1][-1][1] for nn, _, _ in chain], get_path(model, swept[-1]))
                          for key, chain in chains.items()}
                # A spine per value of the paths before the second-to-last:
                # the chains' pivots in order along the second-to-last path.
                spines = []
                if len(swept) > 1:
                    by_rest = {}
                    for key, chain in chains.items():
                        by_rest.setdefault(key[:-1], []).append((chain[pivots[key]], key))
                    for items in by_rest.values():
                        items.sort(key=lambda it: it[0][0])
                        sp = pivot_of([cases[it[0][0] - 1][-2][1] for it in items], get_path(model, swept[-2]))
                        spines.append(([it[0] for it in items], sp, {it[0][0]: it[1] for it in items}))
                pending = as_completed()
                tasks = {}

                def submit(chain, pivot, seed, role, seeds_for, skip_seed=True, alone=None):
                    """One task: run_chain over `chain` from its pivot (the
                    seed's record when it has one already; its record is
                    kept from the task's end unless skip_seed). When it
                    ends, its recorded cases seed their chains (seeds_for:
                    case number -> chain key). `alone`: the task is the
                    pivot of that (chain, pivot, role) alone."""
                    # Waiting tasks go to free workers spine first (its
                    # cases start chains), then the longest first.
                    priority = len(chain) + (len(cases) if role.startswith("spine") else 0)
                    fut = client.submit(run_chain, kelvarn, [d for _, d, _ in chain], plugins, args.timeout, trim, swept,
                                        pivot, seed, pure=False, priority=priority,
                                        key=f"kelvarn-{role}-{os.path.basename(sweep_dir)}-{case_name(chain[0][0])}-"
                                            f"{chain[0][2][:12]}-{time.time_ns()}")
                    futures[fut] = chain
                    skip = {chain[pivot][0]} if seed is not None and skip_seed else set()
                    tasks[fut] = (chain, skip, seeds_for, alone)
                    pending.add(fut)

                def start(chain, pivot, role, seeds_for, seed=None):
                    """A chain from its pivot: the pivot alone first, unless
                    it has its record already (the seed, recorded), then the
                    rest."""
                    if seed is None:
                        submit([chain[pivot]], 0, None, role + "-pivot", seeds_for, alone=(chain, pivot, role))
                    elif seed["status"] == "ok":
                        sides(chain, pivot, seed, role, seeds_for)
                    elif len(chain) > 1:
                        # its cases then start from neighbours that
                        # run_chain finds on either side
                        submit(chain, pivot, seed, role, seeds_for)

                def sides(chain, pivot, seed, role, seeds_for):
                    """The two sides of a chain beyond its solved pivot."""
                    if pivot + 1 < len(chain):
                        submit(chain[pivot:], 0, seed, role, seeds_for)
                    if pivot > 0:
                        submit(chain[:pivot + 1], pivot, seed, role, seeds_for)

                def seed_chains(items, recs, skip, seeds_for):
                    for (nn, _, _), rec in zip(items, recs):
                        if nn not in skip and nn in seeds_for:
                            key = seeds_for[nn]
                            start(chains[key], pivots[key], "steady", {}, rec)

                for spine, sp, seeds_for in spines:
                    start(spine, sp, "spine", seeds_for)
                if not spines:
                    for key, chain in chains.items():
                        start(chain, pivots[key], "steady", {})
                for fut in pending:
                    chain, skip, seeds_for, alone = tasks.pop(fut)
                    if alone is None:
                        seed_chains(chain, take(chain, fut, skip), skip, seeds_for)
                        continue
                    whole, pivot, role = alone
                    recs = take(chain, fut, write=False)
                    if recs[0]["status"] == "ok" or len(whole) == 1:
                        take(chain, fut)
                        seed_chains(chain, recs, set(), seeds_for)
                        if recs[0]["status"] == "ok":
                            sides(whole, pivot, recs[0], role, seeds_for)
                    else:
                        # A first case that failed is tried again from a
                        # neighbour within its whole chain: its record is
                        # the one that task ends with, as are the others'.
                        submit(whole, pivot, recs[0], role, seeds_for, skip_seed=False)
            else:
                for n, d, digest in todo:
                    fut = client.submit(run_case, kelvarn, d, plugins, args.timeout, trim, pure=False,
                                        key=f"kelvarn-{os.path.basename(sweep_dir)}-{case_name(n)}-{digest[:12]}-{time.time_ns()}")
                    futures[fut] = ([(n, d, digest)], set())
                for fut in as_completed(list(futures)):
                    chain, skip = futures[fut]
                    take(chain, fut, skip)
        except KeyboardInterrupt:
            interrupted = True
            for fut in futures:
                fut.cancel()
        finally:
            progress.finish()
            try:
                client.close()
                if cluster is not None:
                    cluster.close()
            except Exception:
                pass
        write_summary(summary, cases, records, outputs)

    finished = [r for r in records if r]
    ok = sum(1 for r in finished if r["status"] == "ok")
    bad = [(case_name(n), r) for n, r in enumerate(records, start=1) if r and r["status"] != "ok"]
    print(f"kelvarn sweep: {len(finished)} of {len(cases)} cases finished: {ok} ok, {len(bad)} failed; summary in {summary}",
          file=sys.stderr)
    for name, r in bad:
        print(f"kelvarn sweep: {name} {r['status']}: {r['message']}", file=sys.stderr)
    if interrupted:
        print("kelvarn sweep: interrupted; the same command resumes the sweep", file=sys.stderr)
        return 130
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
