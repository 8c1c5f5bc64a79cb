"""kelvarn sweep on a local Dask cluster, with the low-pressure-side example
and real CoolProp: three cases, one made to fail; resuming runs only what is
missing; a case past its time limit is stopped and reported; and the paths
and values a sweep is given. Run from the build folder (Kelvarn_files/
holds the property library); KELVARN_PROGRAM names the kelvarn program."""

import csv
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import kelvarn_sweep  # noqa: E402

KELVARN = os.environ["KELVARN_PROGRAM"]
LOW_SIDE = os.path.join(HERE, "..", "examples", "low_side.json")


def sweep(*args):
    return subprocess.run([KELVARN, "sweep", LOW_SIDE, *args], capture_output=True, text=True)


def sweep_model(model, *args):
    return subprocess.run([KELVARN, "sweep", model, *args], capture_output=True, text=True)


def summary(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


CYCLE = os.path.join(HERE, "..", "examples", "cycle.json")


class Sweep(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "sweep")

    def tearDown(self):
        self.tmp.cleanup()

    def test_outputs_by_name(self):
        # A signal's name is its column: the same values as by index, and an
        # unknown name is refused before any case runs.
        r = sweep("--set", "blocks.opening.after=0.6", "-y", "evaporator.Q_tp", "-y", "suction.value@9.5",
                  "-y", "evaporator.0[4]", "-d", self.dir, "--workers", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = summary(os.path.join(self.dir, "summary.csv"))
        self.assertGreater(float(rows[0]["evaporator.0[4]"]), 700.0)
        self.assertIn("suction.0[0]@9.5", rows[0])
        with open(os.path.join(self.dir, "case_0001", "results.csv")) as f:
            header = f.readline().strip().split(",")
        self.assertIn("suction.0[0]", header)
        bad = os.path.join(self.tmp.name, "bad")
        r = sweep("--set", "blocks.opening.after=0.6", "-y", "evaporator.duty", "-d", bad)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("-y evaporator.duty", r.stderr)
        self.assertIn("no output named 'duty'", r.stderr)
        self.assertFalse(os.path.exists(bad))

    def test_three_cases_one_failing_then_resume(self):
        cases = os.path.join(self.tmp.name, "cases.csv")
        with open(cases, "w") as f:
            f.write("blocks.opening.after,blocks.valve.parameters[1]\n0.6,R134a\n0.7,R134a\n0.7,R134z\n")
        args = ["--cases", cases, "-y", "evaporator.0[4]", "-y", "suction.0[0]@9.5", "-d", self.dir, "--workers", "3"]
        r = sweep(*args)
        self.assertEqual(r.returncode, 1, r.stderr)  # one case failed
        rows = summary(os.path.join(self.dir, "summary.csv"))
        self.assertEqual([x["status"] for x in rows], ["ok", "ok", "failed"])
        # Two results: the duty grows as the valve opens further after 10 s;
        # before the step both cases are the same model.
        duty = [float(x["evaporator.0[4]"]) for x in rows[:2]]
        self.assertGreater(duty[0], 700.0)
        self.assertGreater(duty[1], duty[0] + 50.0)
        self.assertEqual(rows[0]["suction.0[0]@9.5"], rows[1]["suction.0[0]@9.5"])
        self.assertEqual(rows[0]["t_end"], "20.0")
        # One clear failure, naming the fluid, and the others kept going.
        self.assertIn("R134z", rows[2]["message"])
        self.assertEqual(rows[2]["evaporator.0[4]"], "")
        self.assertIn("case_0003 failed", r.stderr)
        # A case's log keeps the run's own account, its wall time included.
        with open(os.path.join(self.dir, "case_0001", "kelvarn.log")) as f:
            self.assertRegex(f.read(), r"kelvarn: simulated 20 s .*, [0-9.]+ s wall time")

        # An interruption after the first case: the second never finished.
        os.remove(os.path.join(self.dir, "case_0002", "status.json"))
        first = os.stat(os.path.join(self.dir, "case_0001", "results.csv")).st_mtime_ns
        r = sweep(*args)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("1 to run, 2 finished before", r.stderr)
        self.assertEqual(os.stat(os.path.join(self.dir, "case_0001", "results.csv")).st_mtime_ns, first)
        again = summary(os.path.join(self.dir, "summary.csv"))
        self.assertEqual(again, rows[:1] + [again[1]] + rows[2:])
        self.assertEqual(again[1]["evaporator.0[4]"], rows[1]["evaporator.0[4]"])

        # Failed cases run again on request only.
        r = sweep(*args, "--retry-failed")
        self.assertIn("1 to run, 2 finished before", r.stderr)
        # Cases are known by their model: a changed one runs, the same one
        # (the first, which names the example's own fluid) does not.
        r = sweep("--set", "blocks.opening.after=0.6,0.75", "-y", "evaporator.0[4]", "-y", "suction.0[0]@9.5",
                  "-d", self.dir, "--workers", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("1 to run, 1 finished before", r.stderr)

    def test_steady_cases_chain_along_the_last_path(self):
        # Air 30 and 40 degC x speed 40 and 50 rev/s: two chains of two
        # operating points each, along the speed. The spine first: 50 rev/s
        # (the example's own speed) at 30 degC (its own air) from the
        # example's initial states, then at 40 degC from that; each chain
        # then goes from its 50 rev/s case to 40 rev/s. Faster compressor:
        # more capacity, more power.
        y = ["-y", "evaporator.0[4]", "-y", "evaporator.0[5]", "-y", "compressor.0[2]", "-y", "condenser.1[1]"]
        r = subprocess.run([KELVARN, "sweep", CYCLE, "--steady", "--set", "blocks.condenser.inputs[1][0]=303.15,313.15",
                            "--set", "blocks.speed.before=40,50", *y, "-d", self.dir, "--workers", "2"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = summary(os.path.join(self.dir, "summary.csv"))
        self.assertEqual([x["status"] for x in rows], ["ok"] * 4)
        self.assertEqual({x["t_end"] for x in rows}, {"0.0"})
        for chain in (rows[:2], rows[2:]):
            q = [float(x["evaporator.0[4]"]) + float(x["evaporator.0[5]"]) for x in chain]
            w = [float(x["compressor.0[2]"]) for x in chain]
            self.assertGreater(q[1], q[0])
            self.assertGreater(w[1], w[0])
        # hotter air: a higher condensing pressure
        self.assertGreater(float(rows[2]["condenser.1[1]"]), float(rows[0]["condenser.1[1]"]) + 1e5)
        for n, start in ((1, "case_0002"), (2, "its initial values"), (3, "case_0004"), (4, "case_0002")):
            with open(os.path.join(self.dir, f"case_{n:04d}", "status.json")) as f:
                self.assertEqual(json.load(f)["started_from"], start)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "case_0001", "start.json")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "case_0002", "start.json")))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "case_0002", "solved.json")))
        # The same grid as runs is another sweep: nothing is taken over.
        r = subprocess.run([KELVARN, "sweep", CYCLE, "--set", "blocks.condenser.inputs[1][0]=303.15",
                            "--set", "blocks.speed.before=40", "--set", "solver.stop_time=1", *y, "-d", self.dir,
                            "--workers", "1"], capture_output=True, text=True)
        self.assertIn("1 cases", r.stderr)
        self.assertIn("1 to run", r.stderr)

    def test_steady_chains_whose_first_case_fails_solve_the_rest_from_their_own_values(self):
        # Air 120 and 45 degC x speed 60 and 90 rev/s: air above the
        # refrigerant's critical temperature leaves no equilibrium, at either
        # speed. The cases after a failed first case start from their own
        # initial values (45 degC at 60 rev/s), the next from a solved
        # neighbour, and the failed first case is tried once more from its
        # neighbour. (At 45 degC and 30 rev/s the residuals close only on the
        # evaporator's stored outlet enthalpy: no physical operating point.)
        r = subprocess.run([KELVARN, "sweep", CYCLE, "--steady", "--set", "blocks.condenser.inputs[1][0]=393.15,318.15",
                            "--set", "blocks.speed.before=60,90", "-y", "compressor.0[2]", "-d", self.dir,
                            "--workers", "3"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        rows = summary(os.path.join(self.dir, "summary.csv"))
        self.assertEqual([x["status"] for x in rows], ["failed", "failed", "ok", "ok"])
        self.assertIn("no equilibrium found", rows[0]["message"])
        started = []
        for n in range(1, 5):
            with open(os.path.join(self.dir, f"case_{n:04d}", "status.json")) as f:
                started.append(json.load(f).get("started_from"))
        self.assertEqual(started, [None, None, "its initial values", "case_0003"])
        # tried again from a neighbour: a start file of its own
        self.assertTrue(os.path.exists(os.path.join(self.dir, "case_0001", "start.json")))

    def test_carried_start_values_are_the_solved_ones_but_not_the_swept(self):
        neighbour = {"blocks": {"m": {"type": "memory", "initial": [1.0]},
                                "c": {"sfunction": "Condenser", "parameters": [{"a": 1}, "R134a", "Air",
                                                                               {"P_inicial": 1.0, "L_inicial": 2.0}]}}}
        solved = json.loads(json.dumps(neighbour))
        solved["blocks"]["m"]["initial"] = [5.0]
        solved["blocks"]["c"]["parameters"][3] = {"P_inicial": 7.0, "L_inicial": 8.0}
        case = json.loads(json.dumps(neighbour))
        case["blocks"]["c"]["parameters"][0]["a"] = 2
        case["blocks"]["c"]["parameters"][3]["L_inicial"] = 3.0
        out = kelvarn_sweep.carry_start(case, neighbour, solved, ["blocks.c.parameters[3].L_inicial"])
        self.assertEqual(out["blocks"]["m"]["initial"], [5.0])
        self.assertEqual(out["blocks"]["c"]["parameters"][3], {"P_inicial": 7.0, "L_inicial": 3.0})
        self.assertEqual(out["blocks"]["c"]["parameters"][0], {"a": 2})

    def test_a_stopped_sweep_resumes(self):
        # stopped as a batch system stops a job, once the first case is done
        args = ["--set", "blocks.opening.after=0.5:0.7:8", "-d", self.dir, "--workers", "1"]
        p = subprocess.Popen([KELVARN, "sweep", LOW_SIDE, *args], stderr=subprocess.PIPE, text=True)
        first = os.path.join(self.dir, "case_0001", "status.json")
        for _ in range(600):
            if os.path.exists(first) or p.poll() is not None:
                break
            time.sleep(0.1)
        p.terminate()
        err = p.communicate(timeout=60)[1]
        self.assertEqual(p.returncode, 130, err)
        self.assertIn("interrupted; the same command resumes the sweep", err)
        rows = summary(os.path.join(self.dir, "summary.csv"))
        done = sum(1 for x in rows if x["status"] == "ok")
        self.assertGreaterEqual(done, 1)
        self.assertLess(done, 8)
        self.assertIn("pending", [x["status"] for x in rows])
        r = sweep(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"{8 - done} to run, {done} finished before", r.stderr)
        self.assertEqual([x["status"] for x in summary(os.path.join(self.dir, "summary.csv"))], ["ok"] * 8)

    def test_cases_go_to_a_running_cluster(self):
        # a scheduler and one worker of the project's environment, on the
        # loopback interface
        bin_dir = os.path.dirname(sys.executable)
        sched_file = os.path.join(self.tmp.name, "scheduler.json")
        procs = [subprocess.Popen([os.path.join(bin_dir, "dask"), "scheduler", "--host", "127.0.0.1", "--port", "0",
                                   "--no-dashboard", "--scheduler-file", sched_file],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        try:
            procs.append(subprocess.Popen([os.path.join(bin_dir, "dask"), "worker", "--scheduler-file", sched_file,
                                           "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            # The scheduler creates its file before it has written it whole:
            # wait until it reads as a document.
            address = None
            for _ in range(300):
                try:
                    with open(sched_file) as f:
                        address = json.load(f)["address"]
                    break
                except (OSError, ValueError, KeyError):
                    time.sleep(0.1)
            self.assertIsNotNone(address, f"no scheduler address in {sched_file} after 30 s")
            r = sweep("--set", "blocks.opening.after=0.6,0.7", "-y", "evaporator.0[4]", "-d", self.dir,
                      "--scheduler", address)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([x["status"] for x in summary(os.path.join(self.dir, "summary.csv"))], ["ok", "ok"])
            r = sweep("--set", "solver.rtol=1e-6", "-d", self.dir, "--scheduler", address, "--workers", "2")
            self.assertEqual(r.returncode, 2)
            self.assertIn("--workers sizes the local cluster", r.stderr)
        finally:
            for p in reversed(procs):
                p.terminate()
                p.wait(timeout=30)

    def test_a_case_past_its_time_limit_is_stopped(self):
        r = sweep("--set", "solver.stop_time=1e7", "--timeout", "2", "-d", self.dir, "--workers", "1")
        self.assertEqual(r.returncode, 1, r.stderr)
        row = summary(os.path.join(self.dir, "summary.csv"))[0]
        self.assertEqual(row["status"], "timeout")
        self.assertIn("time limit of 2 s", row["message"])
        self.assertLess(float(row["wall_s"]), 30.0)

    def test_bad_sweeps_are_refused_before_anything_runs(self):
        cases = [
            (["--set", "blocks.valve.parameters[0].C_ev=1"], "parameters[0] has no 'C_ev' (it has: C_eev)"),
            (["--set", "blocks.valve.inputs[0][9]=1"], "has 4 elements, no [9]"),
            (["--set", "blocks.valve=1"], "is a whole object"),
            (["--set", "solver.rtol"], "write PATH=VALUES"),
            (["--set", "solver.rtol=1,,2"], "an empty value"),
            (["--set", "solver.rtol=1e-6", "-y", "evaporator[4]"], "block.port[element]"),
            ([], "nothing to sweep"),
            (["--set", "solver.rtol=1e-6", "--library-dir", "/nonexistent"], "no property library in '/nonexistent'"),
            (["--set", "solver.rtol=1e-6", "--tls-cert", "c.pem"], "go together"),
        ]
        for args, message in cases:
            r = sweep(*args, "-d", self.dir)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn(message, r.stderr)
            self.assertFalse(os.path.exists(self.dir), args)

    def test_bad_input_table(self):
        """Each row: arguments, exit status, a fragment of the one-line
        message, and the files that must come through unchanged. Every one
        is refused before a case runs and before the sweep's folder exists."""
        t = self.tmp.name
        model = os.path.join(t, "m.json")
        with open(LOW_SIDE, "rb") as f:
            text = f.read()
        files = {
            "m.json": text,
            "cases.csv": b"solver.stop_time\n5\n",
            "afile": b"not a folder",
            "latin1.json": "{\"name\": \"caf\xe9\"}".encode("latin-1"),
            "latin1.csv": "solver.stop_time\n5\xe9\n".encode("latin-1"),
            "empty_cell.csv": b"solver.stop_time,blocks.opening.after\n5,\n",
            "bom_bad.csv": b"\xef\xbb\xbfsolver.stop_tim\n5\n",
            "nan.csv": b"blocks.opening.after\nnan\n",
        }
        for name, data in files.items():
            with open(os.path.join(t, name), "wb") as f:
                f.write(data)
        p = lambda name: os.path.join(t, name)  # noqa: E731
        sw = p("sw")
        cases = [
            (["--set", "solver.rtol=1e-6", "--summary", model], 2, "is the model file", ["m.json"]),
            (["--set", "solver.rtol=1e-6", "--summary", p("./sub/../m.json")], 2, "is the model file", ["m.json"]),
            (["--cases", p("cases.csv"), "--summary", p("cases.csv")], 2, "is the cases file", ["cases.csv"]),
            (["--set", "solver.rtol=1e-6", "-d", p("afile")], 2, "is a file, not a folder", ["afile"]),
            (["--set", "solver.rtol=1e-6", "-d", p("afile/sw")], 2, "is a file, not a folder", ["afile"]),
            (["--set", "solver.rtol=1e-6", "--summary", p("no/s.csv")], 2, "no folder", []),
            (["--set", "solver.rtol=1e-6", "--summary", t], 2, "is a folder", []),
            (["--cases", p("latin1.csv")], 2, "latin1.csv: not a CSV of cases (byte", ["latin1.csv"]),
            (["--cases", p("empty_cell.csv")], 2, "empty_cell.csv: line 2, column 2 (blocks.opening.after): an empty value", []),
            (["--cases", p("bom_bad.csv")], 2, "bom_bad.csv: line 2, column 1 (solver.stop_tim)", []),
            (["--cases", p("nan.csv")], 2, "nan.csv: line 2, column 1 (blocks.opening.after): 'nan' is not a finite number", []),
            (["--set", "solver.rtoll=1e-6"], 2, "--set solver.rtoll=1e-6: ", []),
            (["--set", "solver.rtoll=1e-6"], 2, "the solver has no setting 'rtoll'", []),
            (["--set", "blocks.opening.after=nan"], 2, "'nan' is not a finite number", []),
            (["--set", "blocks.opening.after=0.5,1e400"], 2, "'1e400' is not a finite number", []),
            (["--set", "blocks.opening.after=1:2:2.5"], 2, "START:STOP:N needs a whole number N of at least 1, not '2.5'", []),
            (["--set", "blocks.opening.after=1:2:0"], 2, "not '0'", []),
            (["--set", "blocks.opening.after=0.5,,0.6"], 2, "an empty value", []),
            (["--set", "blocks.opening.after=half"], 2, "'blocks.opening.after' takes a number, and 'half' is not one", []),
            (["--set", "blocks.opening.after=half"], 2, "--set blocks.opening.after=half: 'blocks.opening.after' takes", []),
            (["--set", "solver.start=rest"], 2, "'solver.start' takes initial or steady, and 'rest' is neither", []),
            (["--set", "1blocks=2"], 2, "not a path into the model", []),
            (["--set", "solver.rtol=1e-6", "-y", "suction.0[0]@nan"], 2, "-y suction.0[0]@nan: 'nan' is not a finite number", []),
        ]
        for args, code, message, unchanged in cases:
            with self.subTest(args=args):
                r = sweep_model(model, *args, *([] if "-d" in args else ["-d", sw]))
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertFalse(os.path.exists(sw), "nothing written")
                for name in unchanged:
                    with open(p(name), "rb") as f:
                        self.assertEqual(f.read(), files[name], name)
        # a model that is not UTF-8
        r = sweep_model(p("latin1.json"), "--set", "solver.rtol=1e-6", "-d", sw)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("latin1.json: not a model file (byte 13 is not UTF-8 text)", r.stderr)

    def test_a_case_folder_of_someone_else_is_not_removed(self):
        os.makedirs(os.path.join(self.dir, "case_0001"))
        mine = os.path.join(self.dir, "case_0001", "notes.txt")
        with open(mine, "w") as f:
            f.write("mine")
        r = sweep("--set", "solver.rtol=1e-6", "-d", self.dir)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("holds files a sweep does not make (notes.txt)", r.stderr)
        self.assertEqual(os.listdir(self.dir), ["case_0001"])
        with open(mine) as f:
            self.assertEqual(f.read(), "mine")

    def test_the_name_makes_no_path_and_a_byte_order_mark_is_read(self):
        # run from a folder of its own, with the property library linked in
        work = os.path.join(self.tmp.name, "work", "deep")
        os.makedirs(work)
        os.symlink(os.path.abspath("Kelvarn_files"), os.path.join(work, "Kelvarn_files"))
        with open(LOW_SIDE) as f:
            text = f.read()
        escaped = os.path.join(self.tmp.name, "escaped.json")
        with open(escaped, "w") as f:
            f.write(text.replace('"name": "low_side"', '"name": "../../escaped"', 1))
        cases = os.path.join(self.tmp.name, "bom.csv")
        with open(cases, "wb") as f:  # as a spreadsheet saves it
            f.write(b"\xef\xbb\xbfsolver.stop_time\r\n5\r\n")
        r = subprocess.run([KELVARN, "sweep", escaped, "--cases", cases, "--workers", "1"], capture_output=True,
                           text=True, cwd=work)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(work)), ["Kelvarn_files", "_.._escaped_sweep"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp.name, "work"))), ["deep"])
        rows = summary(os.path.join(work, "_.._escaped_sweep", "summary.csv"))
        self.assertEqual([(x["solver.stop_time"], x["status"], x["t_end"]) for x in rows], [("5", "ok", "5.0")])

    def test_grids_lists_and_ranges(self):
        cases = kelvarn_sweep.build_cases(["solver.rtol=1e-6,1e-8", "blocks.opening.after=0.5:0.7:3"], None)
        self.assertEqual(len(cases), 6)
        self.assertEqual(cases[0], [("solver.rtol", 1e-6), ("blocks.opening.after", 0.5)])
        self.assertAlmostEqual(cases[4][1][1], 0.6)
        # fluid names with colons stay strings
        self.assertEqual(kelvarn_sweep.parse_values("p", "BICUBIC&HEOS::R134a,R134a"), ["BICUBIC&HEOS::R134a", "R134a"])
        self.assertEqual(kelvarn_sweep.parse_values("p", "50"), [50])
        self.assertEqual(kelvarn_sweep.strip_comments('{"a": "//x", /* c */ "b": 1} // end'), '{"a": "//x",   "b": 1} ')

    def test_the_start_setting_takes_its_words(self):
        # solver.start is a word: initial or steady, from --set as from a
        # cases file, into each case's model as the text.
        m = {}
        kelvarn_sweep.set_path({"solver": m}, "solver.start", kelvarn_sweep.Value("steady", "--set"), "model.json")
        self.assertEqual(m["start"], "steady")
        with self.assertRaises(kelvarn_sweep.InputError):
            kelvarn_sweep.set_path({"solver": {}}, "solver.start", kelvarn_sweep.Value("1", "--set"), "model.json")


if __name__ == "__main__":
    unittest.main()
