"""FMU export checked with a real importer (FMPy).

Packs models with `kelvarn fmu`, validates each FMU with FMPy, simulates it
with inputs changed during the run, and compares every output at every
communication point with `kelvarn run` of the same model and input schedule.
Also: a block's error reaches the logger with fmi2Error; instantiate, reset
and simulate again in one process; two live instances of one FMU, stepped
interleaved or from two threads at once, give their solo results bit for
bit; calls in the wrong order are refused.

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


sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from kelvarn_tools.model import load_model  # noqa: E402  (the tools' own reader of model files)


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

    def __init__(self, fmu_path, unzipdir, instantiate=True, name="test"):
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
                               modelIdentifier=self.md.coSimulation.modelIdentifier, instanceName=name)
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
        # each with the unit and meaning its block declares (a built-in declares none)
        units = {v.name: (v.unit, v.description) for v in md.modelVariables}
        self.assertEqual(units["evaporator.0[10]"][0], "K")
        self.assertIn("superheat", units["evaporator.0[10]"][1])
        self.assertEqual(units["compressor.0[0]"][0], "Pa")
        self.assertEqual(units["suction.0[0]"], (None, None))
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

    def test_cycle_under_superheat_control_takes_its_set_point(self):
        # examples/cycle_control.json, shortened: the importer raises the
        # superheat set point from 6 to 8 K at 20 s and the air temperature
        # by 3 K at 30 s; the FMU's outputs equal kelvarn run's with the same
        # schedule at every point (the controller's integral is a continuous
        # state of the host, as a plug-in's would be), and the controller
        # closes the valve towards the new set point.
        s = Scratch("cycle_control_model")
        model = load_model(os.path.join(SOURCE_DIR, "examples", "cycle_control.json"))
        model["solver"]["stop_time"] = 40
        path = s.path("cycle_control_40s.json")
        with open(path, "w") as f:
            json.dump(model, f)
        result = self.compare(path, [(20.0, "superheat_set", 8.0), (30.0, "T_air", 306.15)], "cycle_control")
        # Before the change the superheat is held at 6 K; 9.5 s after it,
        # more than half-way to 8 K (the loop is slower here than its design
        # time constant of 6 s: at smaller openings the superheat answers the
        # valve less strongly).
        before = result[result["time"] == 19.5][0]
        after = result[result["time"] == 29.5][0]
        self.assertLess(abs(before["superheat"] - 6.0), 0.05)
        self.assertGreater(after["superheat"], 7.0)
        self.assertLess(after["opening"], before["opening"] - 0.01)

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
                # (the condenser makes up the share of its charge its inputs
                # move, measured at each major step: 3.1e-5 seen early on, 2.1e-4
                # in the subcooling)
                bound = (3e-4 if o == "subcooling" else 5e-5) * (10 if 10.0 < t <= 13.0 else 1)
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


# ---- a start at equilibrium ---------------------------------------------------------

CYCLE_TEXT = os.path.join(SOURCE_DIR, "examples", "cycle.json")
STEADY = ('"stop_time": 120,', '"stop_time": 120, "start": "steady",')
AIR_AT = '[ 303.15, 0.3, 101325 ]'


def cycle_variant(scratch, name, edits):
    """examples/cycle.json with text replacements (every occurrence), as a
    file of the scratch folder."""
    with open(CYCLE_TEXT) as f:
        text = f.read()
    for old, new in edits:
        assert old in text, old
        text = text.replace(old, new)
    path = scratch.path(name + ".json")
    with open(path, "w") as f:
        f.write(text)
    return path


class SteadyStart(unittest.TestCase):
    """A model whose solver says "start": "steady" starts at its equilibrium
    at fmi2ExitInitializationMode, with the inputs as the importer set them."""

    OUTPUTS = ["p_evap", "p_cond", "m_dot", "superheat", "subcooling", "Q_evap_tp", "Q_evap_sh", "Q_cond", "power",
               "h_discharge", "T_glycol_out", "condenser_mode"]

    def started(self, fmu, name, inputs=None, steps=6, dt=0.5):
        """Instantiates, initialises (with `inputs` set in the initialization
        mode) and steps the FMU; the outputs at each communication point, or
        the FMICallException that stopped it and the importer."""
        imp = Importer(fmu, extract(fmu, fmu + ".d"), name=name)
        self.addCleanup(imp.slave.freeInstance)
        rows = []
        try:
            imp.slave.setupExperiment(startTime=0.0)
            imp.slave.enterInitializationMode()
            if inputs:
                imp.set(inputs)
            imp.slave.exitInitializationMode()
            rows.append(imp.get(self.OUTPUTS))
            for k in range(steps):
                imp.slave.doStep(k * dt, dt)
                rows.append(imp.get(self.OUTPUTS))
        except FMICallException as e:
            return rows, e, imp
        return rows, None, imp

    def assert_still(self, rows, what):
        self.assertEqual(len(rows), 7, what)
        for i, name in enumerate(self.OUTPUTS):
            first = rows[0][i]
            for r in rows[1:]:
                self.assertLessEqual(abs(r[i] - first), 1e-6 * abs(first), f"{what}: {name} moves from {first} to {r[i]}")

    def test_the_cycle_starts_at_its_equilibrium_and_holds_still(self):
        s = Scratch("steady_cycle")
        fmu = pack(cycle_variant(s, "cycle_steady", [STEADY]), s.path("cycle_steady.fmu"))
        self.assertEqual(validate_fmu(fmu), [], "FMPy's validation")
        rows, err, imp = self.started(fmu, "cycle")
        self.assertIsNone(err, imp.messages)
        self.assert_still(rows, "cycle")

    def test_the_start_is_the_equilibrium_of_the_inputs_set_in_initialization_mode(self):
        # Outputs asked for in the initialization mode at the model's speed;
        # the importer then sets 55 rev/s: the FMU starts at the equilibrium
        # for 55 rev/s and steps on from there exactly as kelvarn run of the
        # model with 55 rev/s, started at its equilibrium, does (bit for bit
        # at every communication point).
        s = Scratch("steady_inputs")
        path = cycle_variant(s, "cycle_steady", [STEADY])
        fmu = pack(path, s.path("cycle_steady.fmu"))
        imp = Importer(fmu, extract(fmu, s.path("unzipped")))
        self.addCleanup(imp.slave.freeInstance)
        imp.slave.setupExperiment(startTime=0.0)
        imp.slave.enterInitializationMode()
        at_50 = imp.get(self.OUTPUTS)
        imp.set({"speed": 55.0})
        imp.slave.exitInitializationMode()
        rows = [imp.get(self.OUTPUTS)]
        for k in range(6):
            imp.slave.doStep(k * 0.5, 0.5)
            rows.append(imp.get(self.OUTPUTS))
        self.assertLess(rows[0][0], at_50[0] - 1000.0, "the faster compressor draws the suction pressure down")

        model = with_schedule(load_model(path), [])
        model["blocks"]["speed"]["value"] = 55.0
        model["solver"]["stop_time"] = 3.0
        run_path = s.path("run_55.json")
        with open(run_path, "w") as f:
            json.dump(model, f)
        r = kelvarn("run", run_path, "-o", s.path("run_55.csv"), "-q")
        self.assertEqual(r.returncode, 0, r.stderr)
        _, run_rows = read_csv(s.path("run_55.csv"))
        self.assertEqual([row[1:] for row in run_rows], rows, "the FMU = kelvarn run --start steady at every point")

    def test_variations_that_cannot_start_from_their_initial_states_run_from_their_equilibrium(self):
        cases = [
            ("air45", [(AIR_AT, "[ 318.15, 0.3, 101325 ]")]),
            ("r410a", [('"R134a"', '"R410A"')]),
        ]
        for name, edits in cases:
            with self.subTest(name):
                s = Scratch("steady_" + name)
                plain = pack(cycle_variant(s, name, edits), s.path(name + ".fmu"))
                rows, err, _ = self.started(plain, name)
                self.assertIsNotNone(err, f"{name} runs from its initial states: no longer a test of the steady start")
                self.assertEqual(err.status, fmi2Error)
                steady = pack(cycle_variant(s, name + "_steady", edits + [STEADY]), s.path(name + "_steady.fmu"))
                rows, err, imp = self.started(steady, name + "_steady")
                self.assertIsNone(err, imp.messages)
                self.assert_still(rows, name)
                self.assertEqual([m for st, _, m in imp.messages if st != 0], [], "no warnings, no errors")

    def test_an_equilibrium_not_found_is_fmi2Error_with_one_line_naming_the_block_and_state(self):
        # Air at 80 degC: no condensing pressure the compressor reaches lies
        # above it.
        s = Scratch("steady_none")
        fmu = pack(cycle_variant(s, "air80", [STEADY, (AIR_AT, "[ 353.15, 0.3, 101325 ]")]), s.path("air80.fmu"))
        rows, err, imp = self.started(fmu, "air80")
        self.assertEqual(rows, [])
        self.assertIsNotNone(err)
        self.assertEqual(err.status, fmi2Error)
        self.assertIn("fmi2ExitInitializationMode", str(err))
        errors = [m for st, cat, m in imp.messages if st == fmi2Error]
        self.assertEqual(len(errors), 1, imp.messages)
        self.assertNotIn("\n", errors[0])
        self.assertTrue(errors[0].startswith("fmi2ExitInitializationMode: cannot start at the equilibrium: no equilibrium"),
                        errors[0])
        self.assertRegex(errors[0], r"block 'condenser' \(Condenser\): the derivative of its state condenser\.\w+ is ")
        # The instance is in its error state: a step is refused, a reset
        # takes it back to the start.
        with self.assertRaises(FMICallException):
            imp.slave.doStep(0.0, 0.5)
        imp.slave.reset()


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
        files = [os.path.join(root, f) for root, _, names in os.walk(bins) for f in names]
        # the plug-ins' signal declarations are data beside them; everything else is a library
        declarations = {os.path.basename(p) for p in files if p.endswith(".signals.json")}
        self.assertEqual(declarations, {"Throttle.signals.json", "Evaporator.signals.json", "Compressor.signals.json"})
        libs = [p for p in files if not p.endswith(".signals.json")]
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


class Protocol(unittest.TestCase):
    """What an importer may do and what it is told: an open-ended run, values
    fmi2SetReal refuses, and block warnings with fmi2Warning."""

    def importer(self, name, model, stop_time=None, logging=False):
        s = Scratch(name)
        path = s.path(name + ".json")
        with open(path, "w") as f:
            json.dump(model, f)
        fmu = pack(path, s.path(name + ".fmu"), "--plugins", TEST_PLUGINS)
        imp = Importer(fmu, extract(fmu, s.path("unzipped")), instantiate=False)
        imp.slave.instantiate(callbacks=imp.callbacks, loggingOn=logging)
        self.addCleanup(lambda: imp.slave.freeInstance())
        imp.slave.setupExperiment(startTime=0.0, stopTime=stop_time)
        imp.slave.enterInitializationMode()
        imp.slave.exitInitializationMode()
        return imp

    def test_no_stop_time_runs_open_ended_with_the_same_numbers(self):
        model = user_style_model()  # stop_time 6 in the model
        defined = self.importer("stop_defined", model, stop_time=6.0)
        ys = []
        for k in range(6):
            defined.slave.doStep(float(k), 1.0)
            ys.append(defined.get(["y"])[0])
        with self.assertRaises(FMICallException):
            defined.slave.doStep(6.0, 1.0)  # past a defined stop time
        self.assertTrue(any("past the stop time 6 s" in m for _, _, m in defined.messages), defined.messages)
        self.doCleanups()  # frees the instance: one lives at a time

        open_ended = self.importer("stop_open", model)
        for k in range(25):
            open_ended.slave.doStep(float(k), 1.0)
            if k < 6:
                self.assertEqual(open_ended.get(["y"])[0], ys[k], k)
        self.assertEqual(open_ended.slave.getRealStatus(fmpy.fmi2.fmi2LastSuccessfulTime), 25.0)
        self.assertFalse(open_ended.slave.getBooleanStatus(fmpy.fmi2.fmi2Terminated))
        self.assertEqual([m for st, _, m in open_ended.messages if st != fmi2OK], [])

        # The low-pressure side past its 20 s: the valve's flow goes on at its settled value.
        s = Scratch("low_side_open")
        fmu = pack(os.path.join(SOURCE_DIR, "examples", "low_side.json"), s.path("low_side.fmu"))
        r = fmpy.simulate_fmu(fmu, stop_time=40.0, output_interval=0.5, set_stop_time=False)
        self.assertEqual(r["time"][-1], 40.0)
        self.assertTrue(np.all(np.isfinite(r["m_dot"])))
        self.assertAlmostEqual(r["m_dot"][-1] / r["m_dot"][40], 1.0, places=6)

    def test_set_real_refuses_values_outside_the_inputs_range(self):
        s = Scratch("ranges")
        fmu = pack(os.path.join(SOURCE_DIR, "examples", "low_side.json"), s.path("low_side.fmu"))
        md = read_model_description(fmu)
        ranges = {v.name: (v.min, v.max) for v in md.modelVariables if v.causality == "input"}
        # the ranges the valve and the compressor declare for what the inputs feed
        self.assertEqual(ranges, {"opening": ("0", "1"), "speed": ("0", None)})
        imp = Importer(fmu, extract(fmu, s.path("unzipped")))
        self.addCleanup(lambda: imp.slave.freeInstance())
        imp.slave.setupExperiment(startTime=0.0)
        imp.slave.enterInitializationMode()
        imp.slave.exitInitializationMode()
        imp.slave.doStep(0.0, 0.5)
        before = imp.get(["m_dot", "opening", "speed"])
        cases = [
            ({"speed": float("nan")}, "the input 'speed' must be a finite number, not nan"),
            ({"opening": -1.0}, "the input 'opening' = -1 is outside its range (from 0 to 1)"),
            ({"opening": 1.5}, "the input 'opening' = 1.5 is outside its range (from 0 to 1)"),
            ({"speed": float("inf")}, "the input 'speed' must be a finite number, not inf"),
            ({"speed": -5.0}, "the input 'speed' = -5 Hz is outside its range (at least 0 Hz)"),
            ({"opening": 0.6, "speed": float("-inf")}, "the input 'speed' must be a finite number, not -inf"),
        ]
        for values, message in cases:
            imp.messages.clear()
            with self.assertRaises(FMICallException) as raised:
                imp.set(values)
            self.assertEqual(raised.exception.status, fmi2Error, values)
            self.assertEqual([(st, m) for st, _, m in imp.messages],
                             [(fmi2Error, f"fmi2SetReal: {message}; nothing was set")], values)
        # nothing was set, not even the valid opening of the last case, and the run goes on
        self.assertEqual(imp.get(["m_dot", "opening", "speed"]), before)
        imp.set({"opening": 1.0, "speed": 0.0})  # the ends of the ranges are inside
        imp.slave.doStep(0.5, 0.5)
        self.assertEqual(imp.get(["opening", "speed"]), [1.0, 0.0])

    def test_ranges_and_units_in_the_fmu_section(self):
        s = Scratch("section")
        model = load_model(os.path.join(SOURCE_DIR, "examples", "low_side.json"))
        model["fmu"]["inputs"][0].update({"min": 0.1, "max": 0.9})  # a range of the model's own
        model["fmu"]["outputs"][0] = {"name": "p_evap", "signal": "compressor.p_suc"}  # the declared unit, by name
        path = s.path("m.json")
        with open(path, "w") as f:
            json.dump(model, f)
        md = read_model_description(pack(path, s.path("m.fmu")))
        v = {x.name: x for x in md.modelVariables}
        self.assertEqual((float(v["opening"].min), float(v["opening"].max)), (0.1, 0.9))
        self.assertEqual(v["p_evap"].unit, "Pa")
        bad = [
            ({"inputs": 0, "update": {"min": 0.6}}, "the input 'opening' starts at 0.5, outside its range 0.6 to 1"),
            ({"outputs": 0, "update": {"unit": "bar"}}, "the unit 'bar' differs from 'Pa', the unit of output compressor.0[0] "
                                                        "of block 'compressor' (Compressor)"),
            ({"inputs": 1, "update": {"unit": "rpm"}}, "the unit 'rpm' differs from 'Hz', the unit of input 0[0] (speed) of "
                                                       "block 'compressor' (Compressor)"),
        ]
        for case, message in bad:
            m = load_model(os.path.join(SOURCE_DIR, "examples", "low_side.json"))
            kind = "inputs" if "inputs" in case else "outputs"
            m["fmu"][kind][case[kind]].update(case["update"])
            with open(path, "w") as f:
                json.dump(m, f)
            r = kelvarn("check", path)
            self.assertEqual(r.returncode, 2, case)
            self.assertIn(message, r.stderr)

    def test_block_warnings_reach_the_logger_as_fmi2Warning(self):
        for logging in (False, True):
            imp = self.importer(f"warning_{logging}", user_style_model(warn_at=2), logging=logging)
            for k in range(4):
                imp.slave.doStep(float(k), 1.0)  # a warning is no failure
            warnings = [(cat, m) for st, cat, m in imp.messages if st == fmpy.fmi2.fmi2Warning]
            self.assertEqual(len(warnings), 3, imp.messages)  # at t = 2, 3 and 4
            self.assertEqual(warnings[0], ("logStatusWarning", "warning: block 'user' (UserStyle): warn_at reached"))
            self.assertEqual([m for st, _, m in imp.messages if st == fmi2Error], [])
            self.doCleanups()  # frees the instance


class SeveralInstances(unittest.TestCase):
    """Two live instances of one FMU in one process (one library loaded once,
    as an importer that instantiates a unit twice does): stepped interleaved,
    with different inputs and parameters, each gives the outputs it gives
    alone, bit for bit; so does each when two threads step them at once."""

    # Per instance: parameters set before initialisation and input changes
    # (time, name, value) made at communication points.
    CASES = {
        "low_side": (0.5, [({}, [(6.0, "opening", 0.65), (12.0, "speed", 45.0)]),
                           ({"C_eev": 3.3e-7}, [(3.0, "speed", 55.0), (9.5, "opening", 0.45)])]),
        "cycle": (0.5, [({}, [(20.0, "speed", 40.0)]),
                        ({"swept_volume": 1.1e-5}, [(10.0, "opening", 0.7), (50.0, "speed", 55.0)])]),
    }

    @classmethod
    def setUpClass(cls):
        cls.unzipped = {}
        for name in cls.CASES:
            s = Scratch("instances_" + name)
            fmu = pack(os.path.join(SOURCE_DIR, "examples", name + ".json"), s.path(name + ".fmu"))
            cls.unzipped[name] = (fmu, extract(fmu, s.path("unzipped")))

    def instance(self, name, label, parameters):
        fmu, unzipdir = self.unzipped[name]
        imp = Importer(fmu, unzipdir, name=label)
        self.addCleanup(lambda: imp.slave.freeInstance())
        if parameters:
            imp.set(parameters)
        imp.slave.setupExperiment(startTime=0.0)
        imp.slave.enterInitializationMode()
        imp.slave.exitInitializationMode()
        return imp

    def stepping(self, imp, changes, dt):
        """Steps `imp` over the model's run, one communication step per
        next(); yields the outputs after each step (the start point first)."""
        outputs = [v.name for v in imp.md.modelVariables if v.causality == "output"]
        stop = imp.md.defaultExperiment.stopTime
        n = int(round(float(stop) / dt))
        yield imp.get(outputs)
        for k in range(n):
            t = k * dt
            for tc, name, v in changes:
                if tc == t:
                    imp.set({name: v})
            imp.slave.doStep(t, dt)
            yield imp.get(outputs)

    def solo(self, name, label, parameters, changes, dt):
        imp = self.instance(name, label, parameters)
        rows = list(self.stepping(imp, changes, dt))
        imp.slave.terminate()
        return rows

    def test_two_live_instances_step_interleaved_and_give_their_solo_results(self):
        for name, (dt, cases) in self.CASES.items():
            with self.subTest(model=name):
                alone = [self.solo(name, f"alone{i}", p, c, dt) for i, (p, c) in enumerate(cases)]
                self.assertNotEqual(alone[0][-1], alone[1][-1], "the two instances run different cases")
                imps = [self.instance(name, f"live{i}", p) for i, (p, _) in enumerate(cases)]
                steps = [self.stepping(imp, c, dt) for imp, (_, c) in zip(imps, cases)]
                together = [[], []]
                for rows in zip(*steps):  # one step of the first, one of the second, ...
                    for i, row in enumerate(rows):
                        together[i].append(row)
                for i in range(2):
                    self.assertEqual(len(together[i]), len(alone[i]))
                    for k, (a, b) in enumerate(zip(together[i], alone[i])):
                        self.assertEqual(a, b, f"{name}: instance {i} at step {k}")
                for imp in imps:
                    self.assertEqual([m for st, _, m in imp.messages if st == fmi2Error], [])

    def test_two_threads_stepping_two_instances_at_once_give_the_solo_results(self):
        # FMPy's calls release the interpreter's lock, so the two threads are
        # inside the FMU at the same time: the FMU's own lock serialises them.
        import threading
        dt, cases = self.CASES["low_side"]
        alone = [self.solo("low_side", f"alone{i}", p, c, dt) for i, (p, c) in enumerate(cases)]
        rounds = 3
        for r in range(rounds):
            imps = [self.instance("low_side", f"thread{r}_{i}", p) for i, (p, _) in enumerate(cases)]
            together = [None, None]
            failures = []

            def run(i):
                try:
                    together[i] = list(self.stepping(imps[i], cases[i][1], dt))
                except Exception as e:  # reported below, in the main thread
                    failures.append(repr(e))

            threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(failures, [])
            self.assertEqual(together, alone, f"round {r}")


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

    def test_a_second_live_instance_has_its_own_inputs_parameters_and_errors(self):
        first = self.importer()
        second = Importer(self.fmu, self.unzipdir, name="second")
        self.addCleanup(lambda: second.slave.freeInstance())
        second.set({"limit": 100.0})
        self.start(first)
        self.start(second)
        first.set({"u": 2.0})
        second.set({"u": 20.0})
        first.slave.doStep(0.0, 1.0)
        second.slave.doStep(0.0, 1.0)
        self.assertEqual(first.get(["y", "limit"]), [3.0, 5.0])
        self.assertEqual(second.get(["y", "limit"]), [21.0, 100.0])
        # The first one's error leaves the second one stepping.
        first.set({"u": 10.0})
        with self.assertRaises(FMICallException):
            first.slave.doStep(1.0, 1.0)
        second.slave.doStep(1.0, 1.0)
        self.assertEqual(second.get(["y"]), [21.0])
        self.assertEqual([m for st, _, m in second.messages if st == fmi2Error], [])
        self.assertTrue(any("the sum exceeds the limit" in m for st, _, m in first.messages if st == fmi2Error))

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

    def copy_of_the_unpacked_fmu(self, name):
        copy = os.path.join(os.path.dirname(self.unzipdir), name)
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.unzipdir, copy)
        return copy

    def test_instantiation_reads_the_interface_and_loads_no_plugin(self):
        # The variables come from resources/interface.json, written by the
        # packer: an FMU whose plug-ins are gone still instantiates, and the
        # missing plug-in is reported once the run is built.
        with open(os.path.join(self.unzipdir, "resources", "interface.json")) as f:
            packed = json.load(f)
        md = read_model_description(self.fmu)
        self.assertEqual(packed["guid"], md.guid)
        self.assertEqual([v["name"] for v in packed["variables"]],
                         [v.name for v in sorted(md.modelVariables, key=lambda v: v.valueReference)])
        copy = self.copy_of_the_unpacked_fmu("no_plugins")
        shutil.rmtree(os.path.join(copy, "binaries", "linux64", "plugins"))
        imp = Importer(self.fmu, copy)
        self.addCleanup(lambda: imp.slave.freeInstance())
        self.assertEqual([m for st, _, m in imp.messages if st == fmi2Error], [])
        imp.slave.setupExperiment(startTime=0.0)
        imp.slave.enterInitializationMode()
        with self.assertRaises(FMICallException):
            imp.slave.exitInitializationMode()
        self.assertTrue(any("no plug-in 'Adder.so'" in m for st, _, m in imp.messages if st == fmi2Error), imp.messages)

    def test_an_interface_file_of_another_model_is_refused(self):
        copy = self.copy_of_the_unpacked_fmu("other_interface")
        path = os.path.join(copy, "resources", "interface.json")
        with open(path) as f:
            doc = json.load(f)
        doc["guid"] = "{00000000-0000-0000-0000-000000000000}"
        with open(path, "w") as f:
            json.dump(doc, f)
        imp = Importer(self.fmu, copy, instantiate=False)
        with self.assertRaises(Exception):
            imp.slave.instantiate(callbacks=imp.callbacks)
        self.assertTrue(any("interface.json: was made for the model of GUID {00000000" in m for _, _, m in imp.messages),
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
