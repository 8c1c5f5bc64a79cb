"""FMU export checked with a real importer (FMPy).

Packs models with `kelvarn fmu`, validates each FMU with FMPy, simulates it
with inputs changed during the run, and compares every output at every
communication point with `kelvarn run` of the same model and input schedule.
Also: a block's error reaches the logger with fmi2Error; instantiate, reset
and simulate again in one process; calls in the wrong order are refused.

Usage: fmu_test.py KELVARN BUILD_DIR SOURCE_DIR TEST_PLUGIN_DIR
"""
import csv
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import fmpy
from fmpy import read_model_description, extract
from fmpy.fmi1 import FMICallException
from fmpy.fmi2 import (FMU2Slave, fmi2CallbackFunctions, fmi2CallbackLoggerTYPE,
                       fmi2CallbackAllocateMemoryTYPE, fmi2CallbackFreeMemoryTYPE, fmi2Error)
from fmpy.validation import validate_fmu

KELVARN, BUILD_DIR, SOURCE_DIR, TEST_PLUGINS = sys.argv[1:5]
del sys.argv[1:5]


def strip_comments(text):
    return re.sub(r"^\s*//.*$", "", text, flags=re.M)


def load_model(path):
    with open(path) as f:
        return json.loads(strip_comments(f.read()))


def kelvarn(*args, cwd=BUILD_DIR):
    return subprocess.run([KELVARN, *args], cwd=cwd, capture_output=True, text=True)


def read_csv(path):
    with open(path) as f:
        rows = list(csv.reader(f))
    return rows[0], [[float(v) for v in r] for r in rows[1:]]


class Scratch:
    def __init__(self, name):
        self.dir = os.path.join(BUILD_DIR, "test_scratch", "fmu_" + name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


def pack(model_path, fmu_path, *extra):
    r = kelvarn("fmu", model_path, "-o", fmu_path, *extra)
    assert r.returncode == 0, r.stderr
    return fmu_path


class Importer:
    """The FMU through FMPy's low-level interface, with a logger that keeps
    every message."""

    def __init__(self, fmu_path, unzipdir, instantiate=True):
        self.md = read_model_description(fmu_path)
        self.unzipdir = unzipdir
        self.vr = {v.name: v.valueReference for v in self.md.modelVariables}
        self.messages = []

        def log(env, name, status, category, message):
            self.messages.append((status, category.decode(), message.decode()))

        self.callbacks = fmi2CallbackFunctions()
        self.callbacks.logger = fmi2CallbackLoggerTYPE(log)
        self.callbacks.allocateMemory = fmi2CallbackAllocateMemoryTYPE(fmpy.calloc)
        self.callbacks.freeMemory = fmi2CallbackFreeMemoryTYPE(fmpy.free)
        self.slave = FMU2Slave(guid=self.md.guid, unzipDirectory=unzipdir,
                               modelIdentifier=self.md.coSimulation.modelIdentifier, instanceName="test")
        if instantiate:
            self.slave.instantiate(callbacks=self.callbacks)

    def get(self, names):
        return self.slave.getReal([self.vr[n] for n in names])

    def set(self, values):
        self.slave.setReal([self.vr[n] for n in values], list(values.values()))


# ---- the comparison with kelvarn run ------------------------------------------

# Input changes during the run: (time, input name, new value).
LOW_SIDE_CHANGES = [(6.0, "opening", 0.65), (12.0, "speed", 45.0)]


def with_schedule(model, changes):
    """The model file with each FMU input's block replaced by a step block
    that makes the given changes (at most one change per input)."""
    m = json.loads(json.dumps(model))
    for inp in m["fmu"]["inputs"]:
        block = inp["signal"].split(".")[0]
        mine = [(t, v) for t, n, v in changes if n == inp["name"]]
        start = m["blocks"][block]
        value = start["value"] if start["type"] == "constant" else start["before"]
        if isinstance(value, list):
            value = value[0]
        if mine:
            (t, v), = mine
            m["blocks"][block] = {"type": "step", "time": t, "before": value, "after": v}
        else:
            m["blocks"][block] = {"type": "constant", "value": value}
    m["record"] = [o["signal"] for o in m["fmu"]["outputs"]]
    return m


def input_signal(model, changes, stop, dt):
    """FMPy's input: a row at every communication point (FMPy interpolates
    between rows, which is exact only at the rows themselves) and a pair of
    rows at each change."""
    names = [i["name"] for i in model["fmu"]["inputs"]]
    current = {}
    for inp in model["fmu"]["inputs"]:
        b = model["blocks"][inp["signal"].split(".")[0]]
        v = b["value"] if b["type"] == "constant" else b["before"]
        current[inp["name"]] = v[0] if isinstance(v, list) else v
    rows = []
    n = int(round(stop / dt))
    for k in range(n + 1):
        t = k * dt
        rows.append((t, *[current[nm] for nm in names]))
        changed = False
        for tc, name, v in changes:
            if tc == t:
                current[name] = v
                changed = True
        if changed:
            rows.append((t, *[current[nm] for nm in names]))
    return np.array(rows, dtype=[("time", np.float64)] + [(nm, np.float64) for nm in names])


class CompareWithRun(unittest.TestCase):
    def compare(self, model_path, changes, name, *extra):
        s = Scratch(name)
        model = load_model(model_path)
        fmu_path = pack(model_path, s.path(name + ".fmu"), *extra)
        self.assertEqual(validate_fmu(fmu_path), [], "FMPy's validation")

        solver = model["solver"]
        stop, dt = solver["stop_time"], solver.get("output_interval", solver.get("step"))
        outputs = [o["name"] for o in model["fmu"]["outputs"]]
        result = fmpy.simulate_fmu(fmu_path, stop_time=stop, output_interval=dt, output=outputs,
                                   input=input_signal(model, changes, stop, dt))

        # kelvarn run with the changes made up to each time: FMPy reads the
        # outputs of a communication point before it sets that point's
        # inputs, so its row at a change time still has the earlier inputs.
        runs = []
        for k in range(len(changes) + 1):
            path = s.path(f"{name}_{k}.json")
            m = with_schedule(model, changes[:k])
            for b in m["blocks"].values():  # data files stay where the model is
                if "file" in b and not os.path.isabs(b["file"]):
                    b["file"] = os.path.join(os.path.dirname(os.path.abspath(model_path)), b["file"])
            with open(path, "w") as f:
                json.dump(m, f)
            r = kelvarn("run", path, "-o", s.path(f"{name}_{k}.csv"), "-q", *extra)
            self.assertEqual(r.returncode, 0, r.stderr)
            header, rows = read_csv(s.path(f"{name}_{k}.csv"))
            runs.append({row[0]: row[1:] for row in rows})
        times = sorted(runs[-1])
        self.assertEqual(list(result["time"]), times, "communication points = kelvarn's output times")
        change_times = sorted(t for t, _, _ in changes)
        compared = 0
        for row in result:
            t = row["time"]
            k = sum(1 for tc in change_times if tc < t)  # changes in force for this row
            expected = runs[k][t]
            for i, o in enumerate(outputs):
                self.assertEqual(row[o], expected[i], f"{name}: {o} at t = {t}")
                compared += 1
        self.assertEqual(compared, len(times) * len(outputs))
        # The changes did reach the model.
        self.assertNotEqual(runs[0][times[-1]], runs[-1][times[-1]])
        return result

    def test_outputs_computed_again_for_new_inputs_start_from_the_same_work(self):
        # SlowGain counts its output calls in RWork and shows the count: at
        # a change, the FMU computes the outputs of that point twice (before
        # and after the importer sets the input), yet shows kelvarn run's count.
        s = Scratch("counted_model")
        path = s.path("counted.json")
        with open(path, "w") as f:
            json.dump(COUNTED_MODEL, f)
        self.compare(path, [(1.5, "u", 2.0)], "counted", "--plugins", TEST_PLUGINS)

    def test_a_loop_solved_again_for_new_inputs_starts_as_the_first_solution_did(self):
        # y = u_y + v + r, u_y = -0.5 y, r a ramp (so that every solution
        # starts from a guess of its own): at the change of v the FMU solves
        # the loop twice at 1.5 s (before and after the importer sets v), yet
        # shows kelvarn run's solution and TrialCount's count bit for bit:
        # the second solution starts from the guesses, Jacobian and history
        # the first started from.
        s = Scratch("loop_model")
        path = s.path("loop.json")
        with open(path, "w") as f:
            json.dump(LOOP_MODEL, f)
        self.compare(path, [(1.5, "v", 2.0)], "loop", "--plugins", TEST_PLUGINS)

    def test_low_side(self):
        self.compare(os.path.join(SOURCE_DIR, "examples", "low_side.json"), LOW_SIDE_CHANGES, "low_side")

    def test_a_model_without_fmu_section_gets_one_here(self):
        # The low side without its section: the FMU has the recorded signals
        # as outputs and no inputs; the section this test adds makes the
        # step and constant blocks inputs, as for the cycle below.
        s = Scratch("no_section")
        model = load_model(os.path.join(SOURCE_DIR, "examples", "low_side.json"))
        del model["fmu"]
        path = s.path("low_side_plain.json")
        with open(path, "w") as f:
            json.dump(model, f)
        md = read_model_description(pack(path, s.path("plain.fmu")))
        self.assertEqual([v.causality for v in md.modelVariables], ["output"] * len(model["record"]))
        self.assertEqual([v.name for v in md.modelVariables], model["record"])
        path = with_fmu_section(path, s)
        self.compare(path, [(6.0, "opening", 0.65), (12.0, "speed", 45.0)], "low_side_plain")

    @unittest.skipUnless(os.path.exists(os.path.join(SOURCE_DIR, "examples", "cycle.json")),
                         "examples/cycle.json is not in this tree yet")
    def test_cycle(self):
        s = Scratch("cycle_model")
        path = with_fmu_section(os.path.join(SOURCE_DIR, "examples", "cycle.json"), s)
        model = load_model(path)
        stop = model["solver"]["stop_time"]
        inputs = {i["name"]: start_value(model, i) for i in model["fmu"]["inputs"]}
        changes = [(round(stop / 3 / 0.5) * 0.5, name, v * 1.1) for name, v in list(inputs.items())[:2]]
        if len(changes) == 2:
            changes[1] = (round(2 * stop / 3 / 0.5) * 0.5, changes[1][1], changes[1][2])
        self.compare(path, changes, "cycle")

    @unittest.skipUnless(os.path.exists(os.path.join(SOURCE_DIR, "examples", "cycle_direct.json")),
                         "examples/cycle_direct.json is not in this tree yet")
    def test_cycle_wired_directly_does_not_depend_on_the_communication_step(self):
        # The loop the host solves, in an FMU driven at communication steps
        # of 0.5 s and 0.1 s with a speed change at 10 s: every output at
        # the points both share within 1e-5 of its largest size over the
        # run (the subcooling, a small difference of the condenser's states
        # that CVODE keeps to its rtol of 1e-6, within 1e-4); 8e-6 and 6.6e-5
        # seen. In the 3 s after the change ten times that: CVODE goes on
        # across the input's jump with the history of its steps before it,
        # and its first step after the jump differs with the communication
        # step (6.2e-5 seen in the superheat, 4.4e-4 in the subcooling at
        # 10.5 s; the suction pressure's 3.2e-5 falls to 4e-6 by 13.5 s).
        # Through memory blocks the same comparison differs by up to 1.5e-2.
        s = Scratch("cycle_direct_model")
        model = load_model(os.path.join(SOURCE_DIR, "examples", "cycle_direct.json"))
        model["solver"]["stop_time"] = 20
        path = s.path("cycle_direct.json")
        with open(path, "w") as f:
            json.dump(model, f)
        fmu_path = pack(path, s.path("cycle_direct.fmu"))
        outputs = [o["name"] for o in model["fmu"]["outputs"]]
        changes = [(10.0, "speed", 55.0)]
        results = {}
        for dt in (0.5, 0.1):
            results[dt] = fmpy.simulate_fmu(fmu_path, stop_time=20, output_interval=dt, output=outputs,
                                            input=input_signal(model, changes, 20, dt))
        coarse, fine = results[0.5], results[0.1]
        fine_at = {round(float(t), 6): k for k, t in enumerate(fine["time"])}
        compared = 0
        for o in outputs:
            scale = max(abs(float(v)) for v in fine[o]) or 1.0
            for k, t in enumerate(coarse["time"]):
                j = fine_at[round(float(t), 6)]
                bound = (1e-4 if o == "subcooling" else 1e-5) * (10 if 10.0 < t <= 13.0 else 1)
                self.assertLessEqual(abs(float(coarse[o][k]) - float(fine[o][j])) / scale, bound, f"{o} at t = {t}")
                compared += 1
        self.assertEqual(compared, len(coarse["time"]) * len(outputs))
        # The change did reach the model.
        self.assertNotEqual(float(coarse["p_evap"][0]), float(coarse["p_evap"][-1]))


def start_value(model, inp):
    b = model["blocks"][inp["signal"].split(".")[0]]
    v = b["value"] if b["type"] == "constant" else b["before"]
    return v[0] if isinstance(v, list) else v


def with_fmu_section(model_path, scratch):
    """The model as it stands when it has an "fmu" section; otherwise a copy
    (data files by absolute path) with one: every scalar constant and step
    block an input, the recorded signals (as the FMU without a section
    shows them) the outputs."""
    model = load_model(model_path)
    if "fmu" in model:
        return model_path
    md = read_model_description(pack(model_path, scratch.path("default.fmu")))
    inputs = []
    for name, b in model["blocks"].items():
        if b.get("type") not in ("constant", "step"):
            continue
        v = b["value"] if b["type"] == "constant" else b["before"]
        if isinstance(v, (int, float)) or len(v) == 1:
            inputs.append({"name": name, "signal": name + ".0[0]"})
    model["fmu"] = {"inputs": inputs,
                    "outputs": [{"name": v.name, "signal": v.name} for v in md.modelVariables if v.causality == "output"]}
    for b in model["blocks"].values():
        if "file" in b and not os.path.isabs(b["file"]):
            b["file"] = os.path.join(os.path.dirname(os.path.abspath(model_path)), b["file"])
    path = scratch.path(os.path.basename(model_path))
    with open(path, "w") as f:
        json.dump(model, f)
    return path


COUNTED_MODEL = {
    "name": "counted",
    "solver": {"stop_time": 4, "step": 0.5},
    "blocks": {
        "u": {"type": "constant", "value": 1},
        "g": {"sfunction": "SlowGain", "parameters": [1], "inputs": [["u.0[0]"]]},
    },
    "fmu": {
        "inputs": [{"name": "u", "signal": "u.0[0]"}],
        "outputs": [{"name": "y", "signal": "g.0[0]"}, {"name": "calls", "signal": "g.0[1]"}],
    },
}


LOOP_MODEL = {
    "name": "loop",
    "solver": {"stop_time": 4, "step": 0.5},
    "blocks": {
        "v": {"type": "constant", "value": 1},
        "r": {"type": "timeseries", "points": [[0, 0], [4, 0.7]]},
        "s": {"sfunction": "Adder", "parameters": [100], "inputs": [["v.0[0]"], ["r.0[0]"]]},
        "y": {"sfunction": "TrialCount", "parameters": [1], "inputs": [["k.0[0]"], ["s.0[0]"]]},
        "k": {"sfunction": "PassThrough", "parameters": [1, -0.5], "inputs": [["y.0[0]"]]},
    },
    "fmu": {
        "inputs": [{"name": "v", "signal": "v.0[0]"}],
        "outputs": [{"name": "y", "signal": "y.0[0]"}, {"name": "calls", "signal": "y.0[1]"}],
    },
}


# ---- what the FMU carries ----------------------------------------------------------

# Libraries every 64-bit Linux with a C++ runtime has.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "libstdc++.so.6",
                    "libgcc_s.so.1", "ld-linux-x86-64.so.2"}


class Contents(unittest.TestCase):
    def test_libraries_need_only_what_they_carry_or_every_system_has(self):
        s = Scratch("contents")
        fmu = pack(os.path.join(SOURCE_DIR, "examples", "low_side.json"), s.path("low_side.fmu"))
        d = extract(fmu, s.path("unzipped"))
        bins = os.path.join(d, "binaries", "linux64")
        libs = [os.path.join(root, f) for root, _, files in os.walk(bins) for f in files]
        names = {os.path.basename(p) for p in libs}
        self.assertTrue({"low_side.so", "Throttle.so", "Evaporator.so", "Compressor.so", "libCoolProp.so"} <= names, names)
        for lib in libs:
            out = subprocess.run(["readelf", "-d", lib], capture_output=True, text=True, check=True).stdout
            needed = set(re.findall(r"\(NEEDED\).*\[(.+)\]", out))
            runpath = re.findall(r"\(RUNPATH\).*\[(.+)\]", out)
            carried = {n for n in needed - SYSTEM_LIBRARIES}
            here = set(os.listdir(os.path.dirname(lib)))
            self.assertTrue(carried <= here, f"{lib} needs {carried - here}, which the FMU lacks")
            if carried:
                self.assertEqual(runpath, ["$ORIGIN"], f"{lib} must find {carried} beside itself")
            # ldd resolves every dependency, the carried ones inside the FMU.
            ldd = subprocess.run(["ldd", lib], capture_output=True, text=True, check=True).stdout
            self.assertNotIn("not found", ldd, ldd)
            for n in carried:
                self.assertIn(os.path.join(os.path.dirname(lib), n), ldd)
        exported = subprocess.run(["nm", "-D", "--defined-only", os.path.join(bins, "low_side.so")],
                                  capture_output=True, text=True, check=True).stdout.split()
        symbols = exported[2::3]
        self.assertTrue(all(sym.startswith("fmi2") for sym in symbols), symbols)
        self.assertIn("fmi2DoStep", symbols)

    def test_the_guid_is_stable_and_follows_the_model(self):
        s = Scratch("guid")
        path = s.path("counted.json")
        with open(path, "w") as f:
            json.dump(COUNTED_MODEL, f)
        a = read_model_description(pack(path, s.path("a.fmu"), "--plugins", TEST_PLUGINS)).guid
        b = read_model_description(pack(path, s.path("b.fmu"), "--plugins", TEST_PLUGINS)).guid
        changed = json.loads(json.dumps(COUNTED_MODEL))
        changed["blocks"]["u"]["value"] = 2
        with open(path, "w") as f:
            json.dump(changed, f)
        c = read_model_description(pack(path, s.path("c.fmu"), "--plugins", TEST_PLUGINS)).guid
        self.assertEqual(a, b)
        self.assertNotEqual(a, c)


# ---- what the importer sees ------------------------------------------------------

ADDER_MODEL = {
    "name": "limited_sum",
    "solver": {"stop_time": 5, "step": 1},
    "blocks": {
        "u": {"type": "constant", "value": 1},
        "sum": {"sfunction": "Adder", "parameters": [5], "inputs": [["u.0[0]"], [1]]},
    },
    "fmu": {
        "inputs": [{"name": "u", "signal": "u.0[0]"}],
        "outputs": [{"name": "y", "signal": "sum.0[0]"}],
        "parameters": [{"name": "limit", "block": "sum", "parameter": 0}],
    },
}


class DataFiles(unittest.TestCase):
    def test_a_timeseries_file_travels_in_the_resources(self):
        s = Scratch("data_files")
        os.makedirs(s.path("data"))
        with open(s.path("data/u.csv"), "w") as f:
            f.write("t,u\n0,1\n2,3\n4,2\n")
        model = {"name": "from_file", "solver": {"stop_time": 4, "step": 0.5},
                 "blocks": {"u": {"type": "timeseries", "file": "data/u.csv"},
                            "g": {"sfunction": "SlowGain", "parameters": [1], "inputs": [["u.0[0]"]]}},
                 "record": ["g.0[0]"]}
        with open(s.path("from_file.json"), "w") as f:
            json.dump(model, f)
        fmu = pack(s.path("from_file.json"), s.path("from_file.fmu"), "--plugins", TEST_PLUGINS)
        self.assertEqual(validate_fmu(fmu), [])
        elsewhere = tempfile.mkdtemp()  # neither the model's folder nor the build folder
        try:
            code = (f"import fmpy, json; r = fmpy.simulate_fmu({fmu!r}, output_interval=0.5);"
                    "print(json.dumps([[float(v) for v in row] for row in r]))")
            out = subprocess.run([sys.executable, "-c", code], cwd=elsewhere, capture_output=True, text=True, check=True)
        finally:
            shutil.rmtree(elsewhere)
        rows = json.loads(out.stdout)
        r = kelvarn("run", s.path("from_file.json"), "-o", s.path("run.csv"), "-q", "--plugins", TEST_PLUGINS)
        self.assertEqual(r.returncode, 0, r.stderr)
        header, expected = read_csv(s.path("run.csv"))
        self.assertEqual(header, ["time", "g.0[0]"])
        self.assertEqual(rows, expected)


def user_style_model(**settings):
    return {
        "name": "user_style",
        "solver": {"stop_time": 6, "step": 1},
        "blocks": {
            "u": {"type": "constant", "value": 1},
            "user": {"sfunction": "UserStyle", "parameters": [dict({"gain": 2}, **settings), "probe"],
                     "inputs": [["u.0[0]", 1]]},
        },
        "fmu": {"inputs": [{"name": "u", "signal": "u.0[0]"}],
                "outputs": [{"name": "y", "signal": "user.0[0]"}]},
    }


class UserBlocks(unittest.TestCase):
    def importer(self, name, model):
        s = Scratch(name)
        path = s.path(name + ".json")
        with open(path, "w") as f:
            json.dump(model, f)
        fmu = pack(path, s.path(name + ".fmu"), "--plugins", TEST_PLUGINS)
        imp = Importer(fmu, extract(fmu, s.path("unzipped")))
        self.addCleanup(lambda: imp.slave.freeInstance())
        imp.slave.setupExperiment(startTime=0.0)
        imp.slave.enterInitializationMode()
        imp.slave.exitInitializationMode()
        return imp

    def test_a_stop_request_ends_the_step_early_with_fmi2Discard(self):
        imp = self.importer("stop", user_style_model(stop_at=3))
        for t in (0.0, 1.0, 2.0):
            imp.slave.doStep(t, 1.0)
        with self.assertRaises(FMICallException) as raised:
            imp.slave.doStep(3.0, 1.0)  # mdlUpdate at t = 3 asks to stop
        self.assertEqual(raised.exception.status, fmpy.fmi2.fmi2Discard)
        self.assertTrue(imp.slave.getBooleanStatus(fmpy.fmi2.fmi2Terminated))
        self.assertEqual(imp.slave.getRealStatus(fmpy.fmi2.fmi2LastSuccessfulTime), 3.0)
        self.assertIn("block 'user' (UserStyle) asked the run to stop at t = 3 s", imp.messages[-1][2])
        with self.assertRaises(FMICallException):
            imp.slave.doStep(3.0, 1.0)
        self.assertEqual(imp.get(["y"]), [4.0])

    def test_mexErrMsgTxt_reaches_the_logger_with_fmi2Error(self):
        imp = self.importer("mex_error", user_style_model(error_at=2))
        imp.slave.doStep(0.0, 1.0)
        with self.assertRaises(FMICallException) as raised:
            imp.slave.doStep(1.0, 1.0)
        self.assertEqual(raised.exception.status, fmi2Error)
        errors = [m for st, cat, m in imp.messages if st == fmi2Error]
        self.assertEqual(len(errors), 1, imp.messages)
        self.assertIn("block 'user' (UserStyle) in mdlOutputs at t = 2 s: probe: error_at 2 reached", errors[0])


class Importing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = Scratch("adder")
        path = s.path("limited_sum.json")
        with open(path, "w") as f:
            json.dump(ADDER_MODEL, f)
        cls.fmu = pack(path, s.path("limited_sum.fmu"), "--plugins", TEST_PLUGINS)
        cls.unzipdir = extract(cls.fmu, s.path("unzipped"))

    def importer(self):
        imp = Importer(self.fmu, self.unzipdir)
        self.addCleanup(lambda: imp.slave.freeInstance())
        return imp

    def start(self, imp):
        imp.slave.setupExperiment(startTime=0.0)
        imp.slave.enterInitializationMode()
        imp.slave.exitInitializationMode()

    def test_a_blocks_error_reaches_the_logger_with_fmi2Error(self):
        imp = self.importer()
        self.start(imp)
        imp.slave.doStep(0.0, 1.0)
        imp.slave.doStep(1.0, 1.0)
        imp.set({"u": 10.0})  # 10 + 1 exceeds the limit 5
        with self.assertRaises(FMICallException) as raised:
            imp.slave.doStep(2.0, 1.0)
        self.assertEqual(raised.exception.status, fmi2Error)
        errors = [m for st, cat, m in imp.messages if st == fmi2Error]
        self.assertEqual(len(errors), 1, imp.messages)
        self.assertIn("block 'sum' (Adder) in mdlOutputs at t = 2 s: the sum exceeds the limit", errors[0])
        # After the error only reset and free are allowed.
        with self.assertRaises(FMICallException):
            imp.slave.doStep(2.0, 1.0)

    def test_reset_and_simulate_again_in_one_process(self):
        imp = self.importer()

        def run(u, limit=None):
            if limit is not None:
                imp.set({"limit": limit})
            self.start(imp)
            imp.set({"u": u})
            ys = []
            for k in range(5):
                imp.slave.doStep(float(k), 1.0)
                ys.append(imp.get(["y"])[0])
            imp.slave.terminate()
            return ys

        self.assertEqual(run(2.0), [3.0] * 5)
        imp.slave.reset()
        self.assertEqual(run(3.0), [4.0] * 5)
        imp.slave.reset()
        # A parameter set before initialisation counts; reset restores the model's value.
        self.assertEqual(run(7.0, limit=100.0), [8.0] * 5)
        imp.slave.reset()
        self.start(imp)
        self.assertEqual(imp.get(["limit", "u", "y"]), [5.0, 1.0, 2.0])

    def test_a_second_instance_after_the_first_is_freed(self):
        for u in (1.5, 2.5):
            imp = Importer(self.fmu, self.unzipdir)
            self.start(imp)
            imp.set({"u": u})
            imp.slave.doStep(0.0, 1.0)
            self.assertEqual(imp.get(["y"]), [u + 1.0])
            imp.slave.terminate()
            imp.slave.freeInstance()

    def test_a_second_live_instance_is_refused(self):
        first = self.importer()
        with self.assertRaises(Exception):
            Importer(self.fmu, self.unzipdir)
        self.start(first)  # the first one is untouched
        first.slave.doStep(0.0, 1.0)
        self.assertEqual(first.get(["y"]), [2.0])

    def test_a_changed_model_does_not_match_the_guid(self):
        copy = os.path.join(os.path.dirname(self.unzipdir), "tampered")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.unzipdir, copy)
        path = os.path.join(copy, "resources", "model.json")
        with open(path) as f:
            model = json.load(f)
        model["blocks"]["sum"]["parameters"] = [50]
        with open(path, "w") as f:
            json.dump(model, f)
        imp = Importer(self.fmu, copy, instantiate=False)
        with self.assertRaises(Exception):
            imp.slave.instantiate(callbacks=imp.callbacks)
        self.assertTrue(any("does not match the model in the FMU's resources" in m for _, _, m in imp.messages),
                        imp.messages)

    def test_calls_in_the_wrong_order_are_refused(self):
        imp = self.importer()
        for call in (lambda: imp.slave.doStep(0.0, 1.0), lambda: imp.get(["y"]),
                     lambda: imp.slave.exitInitializationMode(), lambda: imp.slave.terminate()):
            with self.assertRaises(FMICallException):
                call()
        self.start(imp)
        with self.assertRaises(FMICallException):
            imp.set({"limit": 1.0})  # a fixed parameter, once initialised
        with self.assertRaises(FMICallException):
            imp.slave.doStep(3.0, 1.0)  # not the FMU's time
        imp.slave.doStep(0.0, 1.0)
        self.assertEqual(imp.get(["y"]), [2.0])  # refused calls changed nothing
        refusals = [m for st, cat, m in imp.messages if st == fmi2Error]
        self.assertTrue(any("fmi2DoStep is not allowed in the state 'instantiated'" in m for m in refusals), refusals)

    def test_nothing_is_printed(self):
        # A child process runs an FMU whose block fails; its standard output
        # and error stay empty, and it exits normally.
        code = (
            "import sys; sys.argv[1:] = []\n"
            "from fmpy import simulate_fmu\n"
            f"try:\n    simulate_fmu({self.fmu!r}, start_values={{'limit': 0.5}}, logger=lambda *a: None)\n"
            "except Exception as e:\n    sys.exit(3)\n"
        )
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (3, "", ""))


if __name__ == "__main__":
    unittest.main()
