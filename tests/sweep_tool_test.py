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


def summary(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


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
            for _ in range(300):
                if os.path.exists(sched_file):
                    break
                time.sleep(0.1)
            with open(sched_file) as f:
                address = json.load(f)["address"]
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

    def test_grids_lists_and_ranges(self):
        cases = kelvarn_sweep.build_cases(["solver.rtol=1e-6,1e-8", "blocks.opening.after=0.5:0.7:3"], None)
        self.assertEqual(len(cases), 6)
        self.assertEqual(cases[0], [("solver.rtol", 1e-6), ("blocks.opening.after", 0.5)])
        self.assertAlmostEqual(cases[4][1][1], 0.6)
        # fluid names with colons stay strings
        self.assertEqual(kelvarn_sweep.parse_values("p", "BICUBIC&HEOS::R134a,R134a"), ["BICUBIC&HEOS::R134a", "R134a"])
        self.assertEqual(kelvarn_sweep.parse_values("p", "50"), [50])
        self.assertEqual(kelvarn_sweep.strip_comments('{"a": "//x", /* c */ "b": 1} // end'), '{"a": "//x",   "b": 1} ')


if __name__ == "__main__":
    unittest.main()
