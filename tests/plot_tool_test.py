"""The plotting tool on a small results file: time series, a p-h diagram
with states from columns and numbers, and its messages for bad input.
Run from a folder whose Kelvarn_files/ holds the property library."""

import csv
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "kelvarn_plot.py")

# Rows of a run of examples/cycle.json (every output, the speed step at 60 s).
CYCLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "cycle_results.csv")

RESULTS = """time,evaporator.0[9],compressor.0[1],valve.0[0]
0,398000,450000,0.005
1,405000,452000,0.0055
2,409887,451422,0.006
"""


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


class PlotTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.csv = os.path.join(self.dir.name, "results.csv")
        with open(self.csv, "w") as f:
            f.write(RESULTS)

    def tearDown(self):
        self.dir.cleanup()

    def assert_png(self, path):
        with open(path, "rb") as f:
            head = f.read(8)
        self.assertEqual(head, b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(path), 5000)

    def test_time_series_and_p_h_diagram(self):
        series = os.path.join(self.dir.name, "series.png")
        r = run(self.csv, "-s", "valve.0[0]", "evaporator.0[9]", "-o", series)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_png(series)

        ph = os.path.join(self.dir.name, "ph.png")
        r = run(self.csv, "--ph", "R134a", "--at", "1.5", "--closed",
                "--state", "valve out:292800:249700",
                "--state", "evaporator out:292800:evaporator.0[9]",
                "--state", "compressor out:1016600:compressor.0[1]", "-o", ph)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_png(ph)

    def test_cycle_plots(self):
        prefix = os.path.join(self.dir.name, "cycle")
        r = run(CYCLE, "--cycle", "R134a", "--at", "59.5", "120", "--disturbance", "speed.0[0]", "-o", prefix)
        self.assertEqual(r.returncode, 0, r.stderr)
        for part in ("ph", "series"):
            self.assert_png(f"{prefix}_{part}.png")
            with open(f"{prefix}_{part}.svg") as f:
                self.assertIn("<svg", f.read(2000))

    def test_cycle_plots_name_the_missing_columns(self):
        # the small results of the low-pressure side lack the condenser
        prefix = os.path.join(self.dir.name, "cycle")
        r = run(self.csv, "--cycle", "R134a", "-o", prefix)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("a cycle plot needs", r.stderr)
        for name in ("condenser.1[1] (condenser mean pressure (state))", "condenser.3[0] (condenser mode)",
                     "evaporator.0[10] (superheat)"):
            self.assertIn(name, r.stderr)
        self.assertNotIn("evaporator.0[9] (", r.stderr)  # present in the file
        r = run(CYCLE, "--cycle", "R134a", "--condenser", "cond", "-o", prefix)
        self.assertIn("cond.0[0] (condenser outlet enthalpy)", r.stderr)
        self.assertEqual(os.listdir(self.dir.name), ["results.csv"])

    def test_bad_input_is_named(self):
        out = os.path.join(self.dir.name, "x.png")
        cases = [
            ((self.csv, "-s", "valve.0[7]", "-o", out), "no column 'valve.0[7]'"),
            ((self.csv, "--ph", "R134z", "-o", out), "does not know the pure fluid 'R134z'"),
            ((self.csv, "--ph", "R134a", "--state", "half", "-o", out), "state 'half': write LABEL:P:H"),
            ((self.csv, "--ph", "R134a", "--at", "-1", "--state", "a:1e5:2e5", "-o", out), "--at -1.0"),
            ((os.path.join(self.dir.name, "none.csv"), "-o", out), "cannot read the results"),
        ]
        for args, message in cases:
            r = run(*args)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn(message, r.stderr)
            self.assertFalse(os.path.exists(out))

    def test_bad_input_table(self):
        """Each row: arguments, exit status, a fragment of the one-line
        message, and the files that must come through unchanged; none
        gives a traceback, and an image is written only when asked for and
        all is well."""
        d = self.dir.name
        p = lambda name: os.path.join(d, name)  # noqa: E731
        with open(CYCLE, newline="") as f:
            rows = list(csv.reader(f))
        mode = rows[0].index("condenser.3[0]")
        for r in rows[1:]:
            r[mode] = "nan"
        with open(p("nan_mode.csv"), "w", newline="") as f:
            csv.writer(f).writerows(rows)
        inputs = {
            "only_time.csv": b"time\n0\n1\n",
            "binary.csv": bytes(range(256)) * 4,
            "nul.csv": b"time,a.0[0]\n0,1\x00\n",
            "no_time.csv": b"t,a\n0,1\n",
            "cut.csv": b"time,a.0[0]\n0,1\n1\n",
            "no_rows.csv": b"time,a.0[0]\n",
            "word.csv": b"time,a.0[0]\n0,one\n",
            "results.svg": b"time,a.0[0]\n0,1\n1,2\n",  # a results file of an odd name
        }
        for name, data in inputs.items():
            with open(p(name), "wb") as f:
                f.write(data)
        # a library of the build without PropsSI, and without the sanitizers'
        # runtime a sanitizer build's own libraries need
        not_props = os.path.join("fmu", sorted(n for n in os.listdir("fmu") if n.startswith("libsundials"))[0])
        out = p("out.png")
        cases = [
            ((p("only_time.csv"), "-o", out), 2, "the results hold no signal, only the time column", ["only_time.csv"]),
            ((p("binary.csv"), "-o", out), 2, "binary.csv: not a kelvarn results file", ["binary.csv"]),
            ((p("nul.csv"), "-o", out), 2, "nul.csv: ", ["nul.csv"]),
            ((p("no_time.csv"), "-o", out), 2, "its first column must be 'time'", []),
            ((p("cut.csv"), "-o", out), 2, "cut.csv: line 3 has 1 values for 2 columns", []),
            ((p("no_rows.csv"), "-o", out), 2, "the results have no rows", []),
            ((p("word.csv"), "-o", out), 2, "line 2, column a.0[0]: 'one' is not a number", []),
            ((self.csv, "--ph", "R134a", "--library", not_props, "-o", out), 2, "has no function PropsSI", []),
            ((self.csv, "--ph", "R134a", "--library", p("none.so"), "-o", out), 2, "cannot find the property library", []),
            ((self.csv, "--ph", "R134a", "--library", p("word.csv"), "-o", out), 2, "cannot load the property library", []),
            ((p("nan_mode.csv"), "--cycle", "R134a", "--at", "120", "-o", p("cycle")), 2,
             "the condenser's mode (condenser.3[0]) at t = 120 s is nan, not 1 or 2", []),
            ((self.csv, "-o", p("out.xyz")), 2, "-o " + p("out.xyz") + ": Format 'xyz' is not supported", []),
            ((self.csv, "-o", p("none/out.png")), 1, "cannot write '" + p("none/out.png") + "'", []),
            ((self.csv, "-s", "valve.0[7]", "-o", out), 2, "no column 'valve.0[7]'", []),
            ((p("results.svg"), "-o", p("results.svg")), 2, "is the results file", ["results.svg"]),
        ]
        listing = sorted(os.listdir(d))
        for args, code, message, unchanged in cases:
            with self.subTest(args=args):
                before = {n: inputs[n] for n in unchanged}
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(sorted(os.listdir(d)), listing, "nothing written")
                for n in unchanged:
                    with open(p(n), "rb") as f:
                        self.assertEqual(f.read(), before[n])

    def test_a_signal_recorded_twice_is_one_signal(self):
        twice = os.path.join(self.dir.name, "twice.csv")
        with open(twice, "w") as f:
            f.write("time,valve.0[0],evaporator.0[9],valve.0[0]\n0,0.005,398000,0.005\n1,0.006,405000,0.006\n")
        out = os.path.join(self.dir.name, "twice.png")
        r = run(twice, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_png(out)


if __name__ == "__main__":
    unittest.main()
