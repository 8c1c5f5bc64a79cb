"""Bad input to `kelvarn fmu`: a table of cases, each with its arguments,
its exit status, a fragment of its one-line message and the files that
must come through unchanged; then what the packer leaves on disk when
writing fails or succeeds (a temporary file renamed into place, a fresh
private staging folder, a symbolic link written through, the mode of the
file replaced). Run with the kelvarn program and its build folder as
arguments, from the build folder."""

import glob
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

KELVARN = os.path.abspath(sys.argv.pop(1))
BUILD = os.path.abspath(sys.argv.pop(1))

POINTS = "t,v\n0,0.5\n10,0.6\n"


def model(**changes):
    m = {
        "name": "valve",
        "solver": {"stop_time": 10, "step": 1},
        "blocks": {
            "opening": {"type": "timeseries", "file": "points.csv"},
            "valve": {"sfunction": "Throttle", "parameters": [{"C_eev": 3e-7}, "R134a"],
                      "inputs": [["opening.0[0]", 1016600, 292800, 249700]]},
        },
        "record": ["opening.0[0]", "valve.0[0]"],
        "fmu": {"inputs": [], "outputs": [{"name": "m", "signal": "valve.0[0]", "unit": "kg/s",
                                           "description": "mass flow"}],
                "parameters": [{"name": "C_eev", "block": "valve", "parameter": 0, "field": "C_eev", "unit": "m2"}]},
    }
    for key, value in changes.items():
        if key == "unit":
            m["fmu"]["outputs"][0]["unit"] = value
        elif key == "variable_name":
            m["fmu"]["outputs"][0]["name"] = value
        elif key == "variable_description":
            m["fmu"]["outputs"][0]["description"] = value
        else:
            m[key] = value
    return m


def digest(path):
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):
        return ("not a regular file", stat.S_IFMT(st.st_mode), st.st_rdev)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def kelvarn(*args, cwd=None, env=None):
    return subprocess.run([KELVARN, *args], capture_output=True, text=True, cwd=cwd, env=env)


class FmuBadInput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.write("model.json", json.dumps(model(), indent=1))
        self.write("points.csv", POINTS)
        os.link(self.path("model.json"), self.path("hard.json"))
        os.mkdir(self.path("folder"))

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def test_each_bad_input_gets_one_line_and_its_exit_status(self):
        d = self.path
        sundials = sorted(glob.glob(os.path.join(BUILD, "fmu", "libsundials_cvode.so*")))[0]
        library = os.path.join(BUILD, "Kelvarn_files", "libCoolProp.so")
        fmu_library = os.path.join(BUILD, "fmu", "kelvarn_fmu.so")
        throttle = os.path.join(BUILD, "plugins", "Throttle.so")
        # (what, model changes, -o, exit status, message fragment, files that must be unchanged)
        cases = [
            ("the model file", {}, d("model.json"), 2, "is the model file itself", [d("model.json")]),
            ("a hard link to the model", {}, d("hard.json"), 2, "is the model file itself", [d("model.json")]),
            ("a file the model reads", {}, d("points.csv"), 2, "that block 'opening' (timeseries) reads", [d("points.csv")]),
            ("the property library", {}, library, 2, "is the property library", [library]),
            ("the FMU library", {}, fmu_library, 2, "is the FMU library", [fmu_library]),
            ("the solver library", {}, sundials, 2, "is the solver library", [sundials]),
            ("a plug-in", {}, throttle, 2, "Throttle.so", [throttle]),
            ("a device that reports a full disk", {}, "/dev/full", 1, "cannot write /dev/full: No space left on device",
             ["/dev/full"]),
            ("a folder that does not exist", {}, d("none/x.fmu"), 2,
             "cannot write the FMU file '" + d("none/x.fmu") + "': No such file or directory (nothing was written)", []),
            ("a folder", {}, d("folder"), 2, "it is a folder (nothing was written)", []),
            ("a read-only file system", {}, "/sys/x.fmu", 2, "cannot write the FMU file '/sys/x.fmu'", []),
            ("a control character in the description", {"description": "valve\x07"}, d("x.fmu"), 2,
             "description: 'valve\\x07' holds the control character \\x07 at byte 5", []),
            ("a control character in a unit", {"unit": "kg\x01s"}, d("x.fmu"), 2,
             "fmu.outputs[0].unit: 'kg\\x01s' holds the control character \\x01 at byte 2", []),
            ("U+FFFF in the model's name", {"name": "valve\uffff"}, d("x.fmu"), 2, "name:", []),
            ("U+FFFF in the model's name", {"name": "valve\uffff"}, d("x.fmu"), 2, "the non-character U+FFFF at byte 5", []),
            ("U+FDD0 in a variable's name", {"variable_name": "m\ufdd0"}, d("x.fmu"), 2,
             "fmu.outputs[0].name: ", []),
            ("an escape sequence in a description", {"variable_description": "flow\x1b[2J"}, d("x.fmu"), 2,
             "fmu.outputs[0].description", []),
        ]
        for what, changes, output, code, message, unchanged in cases:
            with self.subTest(what):
                self.write("case.json", json.dumps(model(**changes)))
                m = d("case.json") if changes else d("model.json")
                before = {f: digest(f) for f in unchanged}
                listing = sorted(os.listdir(self.dir))
                r = kelvarn("fmu", m, "-o", output, cwd=self.dir)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertNotIn("\x1b", r.stderr)
                self.assertEqual({f: digest(f) for f in unchanged}, before)
                self.assertEqual(sorted(os.listdir(self.dir)), listing, "nothing left beside the target")
                self.assertEqual(os.listdir(d("folder")), [])

    def test_an_unwritable_output_exits_as_run_does(self):
        for output in (self.path("none/x.out"), "/sys/x.out", self.path("folder")):
            run = kelvarn("run", self.path("model.json"), "-o", output, "--quiet", cwd=BUILD)
            fmu = kelvarn("fmu", self.path("model.json"), "-o", output, cwd=BUILD)
            self.assertEqual((fmu.returncode, run.returncode), (2, 2), (output, run.stderr, fmu.stderr))

    def test_a_failed_pack_leaves_the_earlier_fmu_and_nothing_else(self):
        previous = self.path("previous.fmu")
        self.write("previous.fmu", "an earlier FMU")
        listing = sorted(os.listdir(self.dir))
        # No temporary folder can be made: the packing fails after the
        # output's temporary file was created beside it.
        env = dict(os.environ, TMPDIR="/sys")
        r = kelvarn("fmu", self.path("model.json"), "-o", previous, cwd=self.dir, env=env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot create a temporary folder in /sys", r.stderr)
        with open(previous) as f:
            self.assertEqual(f.read(), "an earlier FMU")
        self.assertEqual(sorted(os.listdir(self.dir)), listing)

    def test_packing_stages_in_a_fresh_folder_and_replaces_through_links(self):
        staging = self.path("tmp")
        os.mkdir(staging)
        # What another program keeps in the temporary folder stays.
        other = os.path.join(staging, f"kelvarn_fmu_{os.getpid()}")
        os.mkdir(other)
        with open(os.path.join(other, "keep"), "w") as f:
            f.write("someone else's")
        self.write("target.fmu", "old")
        os.chmod(self.path("target.fmu"), 0o640)
        os.symlink("target.fmu", self.path("link.fmu"))
        self.write("tabs.json", json.dumps(model(variable_description="mass flow\nthrough the valve\tkg/s",
                                                 description="a valve & a <file>")))
        env = dict(os.environ, TMPDIR=staging)
        r = kelvarn("fmu", self.path("tabs.json"), "-o", self.path("link.fmu"), cwd=self.dir, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(staging)), [os.path.basename(other)])
        with open(os.path.join(other, "keep")) as f:
            self.assertEqual(f.read(), "someone else's")
        self.assertTrue(os.path.islink(self.path("link.fmu")), "the link stays a link")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("target.fmu")).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["model.json", "points.csv", "hard.json", "folder", "tmp", "target.fmu", "link.fmu",
                                 "tabs.json"]))
        with zipfile.ZipFile(self.path("target.fmu")) as z:
            root = ET.fromstring(z.read("modelDescription.xml"))  # well-formed
        self.assertEqual(root.get("description"), "a valve & a <file>")
        described = {v.get("name"): v.get("description") for v in root.iter("ScalarVariable")}
        self.assertEqual(described["m"], "mass flow\nthrough the valve\tkg/s")


if __name__ == "__main__":
    unittest.main()
