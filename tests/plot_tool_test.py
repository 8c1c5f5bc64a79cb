"""The plotting tool on a small results file: time series, a p-h diagram
with states from columns and numbers, and its messages for bad input.
Run from a folder whose Kelvarn_files/ holds the property library."""

import csv
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
TOOL = os.path.join(TOOLS, "kelvarn_plot.py")
BLOCKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blocks")
sys.path.insert(0, TOOLS)
import kelvarn_plot  # noqa: E402
from kelvarn_tools import InputError  # noqa: E402
from kelvarn_tools.signals import Results  # noqa: E402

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

    def test_cycle_plots_with_a_superheat_controller(self):
        # The cycle's rows with a set point and an opening column added, as a
        # run of examples/cycle_control.json records them.
        controlled = os.path.join(self.dir.name, "controlled.csv")
        with open(CYCLE) as src, open(controlled, "w") as dst:
            for n, line in enumerate(src):
                dst.write(line.rstrip("\n") + (",superheat_set.0[0],controller.0[0]\n" if n == 0 else ",6,0.5\n"))
        prefix = os.path.join(self.dir.name, "control")
        args = (controlled, "--cycle", "R134a", "--control", "superheat_set.0[0]", "controller.0[0]", "-o", prefix)
        r = run(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_png(prefix + "_series.png")
        plain = os.path.join(self.dir.name, "plain")
        r = run(controlled, "--cycle", "R134a", "-o", plain)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(prefix + "_series.png", "rb") as a, open(plain + "_series.png", "rb") as b:
            self.assertNotEqual(a.read(), b.read(), "the set point and the opening are drawn")
        # A control column the results lack is named, and nothing is written.
        r = run(CYCLE, "--cycle", "R134a", "--control", "superheat_set.0[0]", "controller.0[0]", "-o",
                os.path.join(self.dir.name, "missing"))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("no column 'superheat_set.0[0]'", r.stderr)
        self.assertFalse(any(f.startswith("missing") for f in os.listdir(self.dir.name)))
    def test_performance_map(self):
        summary = os.path.join(self.dir.name, "summary.csv")
        with open(summary, "w") as f:
            f.write("case,air,speed,status,message,t_end,wall_s,evaporator.0[4],evaporator.0[5],compressor.0[2]\n"
                    "case_0001,303.15,40,ok,,0.0,0.3,880,60,258\n"
                    "case_0002,303.15,50,ok,,0.0,0.3,920,68,303\n"
                    "case_0003,313.15,40,failed,no equilibrium,,0.3,,,\n"
                    "case_0004,313.15,50,ok,,0.0,0.3,950,54,364\n")
        prefix = os.path.join(self.dir.name, "perf")
        r = run(summary, "--map", "--x", "speed", "--curves", "air", "--x-label", "speed, rev/s", "-o", prefix)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_png(prefix + "_map.png")
        with open(prefix + "_map.svg") as f:
            self.assertIn("<svg", f.read(2000))
        self.assertIn("left out 1 case(s) not solved: case_0003", r.stderr)
        # The defaults: the first swept path along the axis, a curve per
        # value of the other; a missing column is named.
        r = run(summary, "--map", "-o", prefix)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(summary, "--map", "--power", "compressor.0[9]", "-o", prefix)
        self.assertEqual(r.returncode, 2)
        self.assertIn("no column compressor.0[9]", r.stderr)
        r = run(self.csv, "--map", "-o", prefix)
        self.assertEqual(r.returncode, 2)
        self.assertIn("not a kelvarn sweep summary", r.stderr)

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
        self.assertIn("condenser.P or condenser.1[1] (condenser mean pressure (state))", r.stderr)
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


def declared_elements(sfunction, folder=None):
    """(port, element) -> (name, unit), read straight from the block's file."""
    folder = folder or os.path.join(BLOCKS, sfunction.lower())
    with open(os.path.join(folder, sfunction + ".signals.json")) as f:
        doc = json.load(f)
    return {(p, k): (e["name"], e["unit"]) for p, port in enumerate(doc["outputs"])
            for k, e in enumerate(port.get("elements", []))}


CYCLE_TYPES = {"compressor": "Compressor", "condenser": "Condenser", "valve": "Throttle", "evaporator": "Evaporator"}


class CycleSignalsByName(unittest.TestCase):
    """The cycle plot finds its signals through the blocks' declarations:
    by name in named results, by the declared index in indexed ones."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.blocks = {r: r for r in CYCLE_TYPES}

    def tearDown(self):
        self.dir.cleanup()

    def named_copy(self):
        """The recorded cycle with the header `kelvarn run --header names` writes."""
        with open(CYCLE, newline="") as f:
            rows = list(csv.reader(f))
        header = ["time [s]"]
        for h in rows[0][1:]:
            block, rest = h.split(".", 1)
            port, element = rest.rstrip("]").split("[")
            if block in CYCLE_TYPES:
                name, unit = declared_elements(CYCLE_TYPES[block])[(int(port), int(element))]
                h = f"{block}.{name} [{unit}]"
            header.append(h)
        path = os.path.join(self.dir.name, "named.csv")
        with open(path, "w", newline="") as f:
            csv.writer(f).writerows([header] + rows[1:])
        return path

    def test_every_cycle_signal_is_declared(self):
        for role, (block, name, _) in kelvarn_plot.CYCLE_SIGNALS.items():
            names = [n for n, _ in declared_elements(kelvarn_plot.CYCLE_BLOCKS[block]).values()]
            self.assertIn(name, names, f"{role}: {kelvarn_plot.CYCLE_BLOCKS[block]} declares no '{name}'")

    def test_either_header_gives_the_same_signals(self):
        by_index = kelvarn_plot.cycle_columns(self.blocks, Results(CYCLE))
        by_name = kelvarn_plot.cycle_columns(self.blocks, Results(self.named_copy()))
        self.assertEqual(by_index, by_name)
        # spot checks against the block's own table: subcooling is element 2
        # of the condenser's first port, the mode its port 3
        raw = Results(CYCLE).data
        self.assertEqual(by_index["subcooling"], raw["condenser.0[2]"])
        self.assertEqual(by_index["mode"], raw["condenser.3[0]"])
        prefix = os.path.join(self.dir.name, "named")
        r = run(self.named_copy(), "--cycle", "R134a", "--at", "59.5", "--disturbance", "speed.0[0]", "-o", prefix)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_changed_layout_is_followed_or_refused(self):
        # A Condenser whose outputs 1 and 2 trade places: the plot reads
        # subcooling from where the declarations now put it.
        with open(os.path.join(BLOCKS, "condenser", "Condenser.signals.json")) as f:
            doc = json.load(f)
        zones = doc["outputs"][0]["elements"]
        zones[1], zones[2] = zones[2], zones[1]
        swapped = os.path.join(self.dir.name, "swapped")
        os.mkdir(swapped)
        with open(os.path.join(swapped, "Condenser.signals.json"), "w") as f:
            json.dump(doc, f)
        folders = [swapped, os.path.join(BLOCKS, "compressor"), os.path.join(BLOCKS, "throttle"),
                   os.path.join(BLOCKS, "evaporator")]
        sig = kelvarn_plot.cycle_columns(self.blocks, Results(CYCLE), folders)
        raw = Results(CYCLE).data
        self.assertEqual(sig["subcooling"], raw["condenser.0[1]"])
        self.assertEqual(sig["T_cond_out"], raw["condenser.0[2]"])

        # A Condenser that no longer declares 'subcooling': refused, naming it.
        zones[1]["name"] = "dT_sc"
        with open(os.path.join(swapped, "Condenser.signals.json"), "w") as f:
            json.dump(doc, f)
        with self.assertRaises(InputError) as caught:
            kelvarn_plot.cycle_columns(self.blocks, Results(CYCLE), folders)
        self.assertIn("no output named 'subcooling'", str(caught.exception))
        r = run(CYCLE, "--cycle", "R134a", "--plugins", swapped, "-o", os.path.join(self.dir.name, "c"))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("Condenser.signals.json: Condenser has no output named 'subcooling'", r.stderr)


if __name__ == "__main__":
    unittest.main()
