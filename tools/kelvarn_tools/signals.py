"""Signals by name: the blocks' declarations and the columns of results.

Each S-function declares its ports' elements in <S-function>.signals.json
beside its library (and in its folder of the source tree): a name, a unit
and a meaning per element. A results file names its columns either by
index ('time', 'condenser.0[2]', the default of `kelvarn run`) or by name
with units ('time [s]', 'condenser.subcooling [K]', `--header names`);
Results finds a block's signal in either.
"""

import csv
import glob
import json
import os
import re

from . import InputError

SUFFIX = ".signals.json"
INDEXED = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\.(\d+)\[(\d+)\]")


def signal_folders(extra=()):
    """Where declarations are looked for, in order: the folders given, the
    plug-in folders kelvarn names to its tools (KELVARN_PLUGINS), and the
    block folders of the source tree this package sits in."""
    folders = [os.path.abspath(f) for f in extra]
    env = os.environ.get("KELVARN_PLUGINS", "")
    folders += [f for f in env.split(os.pathsep) if f]
    tools = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folders += sorted(d for d in glob.glob(os.path.join(os.path.dirname(tools), "blocks", "*")) if os.path.isdir(d))
    return folders


class Declarations:
    """The declared ports of one S-function: lists of {"name", "elements"}."""

    def __init__(self, sfunction, doc, path):
        self.sfunction, self.path = sfunction, path
        if not isinstance(doc, dict) or doc.get("sfunction") != sfunction:
            raise InputError(f"{path}: not the signal declarations of {sfunction}")
        self.inputs = self._ports(doc, "inputs")
        self.outputs = self._ports(doc, "outputs")

    def _ports(self, doc, key):
        ports = doc.get(key, [])
        if not isinstance(ports, list) or not all(isinstance(p, dict) and isinstance(p.get("name"), str) for p in ports):
            raise InputError(f"{self.path}: \"{key}\" must be a list of ports with names")
        for p in ports:
            for e in p.get("elements", []):
                if not (isinstance(e, dict) and isinstance(e.get("name"), str) and isinstance(e.get("unit"), str)):
                    raise InputError(f"{self.path}: every element of port '{p['name']}' needs a name and a unit")
        return ports

    def output(self, name):
        """(port, element, unit, meaning) of the output element `name`."""
        for p, port in enumerate(self.outputs):
            for k, e in enumerate(port.get("elements", [])):
                if e["name"] == name:
                    return p, k, e["unit"], e.get("meaning", "")
        known = ", ".join(e["name"] for port in self.outputs for e in port.get("elements", []))
        raise InputError(f"{self.path}: {self.sfunction} has no output named '{name}' (its names: {known})")


def load_declarations(sfunction, folders=None):
    """The declarations of `sfunction`, from the first folder that has them."""
    folders = signal_folders() if folders is None else folders
    for folder in folders:
        path = os.path.join(folder, sfunction + SUFFIX)
        if os.path.isfile(path):
            try:
                with open(path, encoding="utf-8") as f:
                    doc = json.load(f)
            except (OSError, ValueError) as e:
                raise InputError(f"{path}: cannot read the signal declarations: {e}")
            return Declarations(sfunction, doc, path)
    raise InputError(f"no signal declarations of {sfunction} ({sfunction}{SUFFIX}) in: " + ", ".join(folders))


def column_key(header):
    """A column's header without its unit: 'condenser.subcooling [K]' ->
    'condenser.subcooling', 'time [s]' -> 'time'."""
    m = re.fullmatch(r"(.*?) \[[^\]]*\]", header)
    return m.group(1) if m else header


class Results:
    """A results file of `kelvarn run`: its columns by key, as numbers."""

    def __init__(self, path):
        """A column that appears twice (a signal recorded twice) is the same
        signal: its first occurrence is read."""
        self.path = path
        try:
            with open(path, newline="", encoding="utf-8") as f:
                rows = list(csv.reader(f))
        except OSError as e:
            raise InputError(f"{path}: cannot read the results: {e.strerror}")
        except UnicodeDecodeError as e:
            raise InputError(f"{path}: not a kelvarn results file (byte {e.start} is not text)")
        except csv.Error as e:
            raise InputError(f"{path}: not a kelvarn results file ({e})")
        if not rows or not rows[0] or column_key(rows[0][0]) != "time":
            raise InputError(f"{path}: not a kelvarn results file (its first column must be 'time')")
        header = rows[0]
        first = {}
        for k, h in enumerate(header):
            first.setdefault(column_key(h), k)
        self.headers = [header[k] for k in first.values()]
        self.columns = list(first)
        self.data = {c: [] for c in self.columns}
        for n, row in enumerate(rows[1:], start=2):
            if len(row) != len(header):
                raise InputError(f"{path}: line {n} has {len(row)} values for {len(header)} columns")
            for c, k in first.items():
                try:
                    self.data[c].append(float(row[k]))
                except ValueError:
                    raise InputError(f"{path}: line {n}, column {c}: '{row[k]}' is not a number")
        if not self.data["time"]:
            raise InputError(f"{path}: the results have no rows")

    def signal_column(self, block, declarations, name):
        """The key of the column holding output `name` of `block` (an
        instance of declarations.sfunction), by name or by index; None when
        the results lack it."""
        port, element, _, _ = declarations.output(name)
        for key in (f"{block}.{name}", f"{block}.{port}[{element}]"):
            if key in self.data:
                return key
        return None


# --- The port tables of a block's README ------------------------------------

BEGIN = "<!-- signals: generated from {file} by tools/kelvarn_signals.py; edit the file, then run it with --write -->"
END = "<!-- signals: end -->"


def _cell(text):
    return text.replace("|", "\\|")


def port_tables(decl):
    """The Markdown tables of a block's ports, from its declarations."""
    lines = []
    for kind, ports in (("Input", decl.inputs), ("Output", decl.outputs)):
        for p, port in enumerate(ports):
            elements = port.get("elements", [])
            lines.append(f"**{kind} port {p}** `{port['name']}` ({len(elements)} element{'s' if len(elements) != 1 else ''}):")
            lines.append("")
            range_col = kind == "Input" and any("min" in e or "max" in e for e in elements)
            lines.append("| # | Name | Meaning | Unit |" + (" Range |" if range_col else ""))
            lines.append("|---|---|---|---|" + ("---|" if range_col else ""))
            for k, e in enumerate(elements):
                row = f"| {k} | `{e['name']}` | {_cell(e['meaning'])} | {_cell(e['unit'])} |"
                if range_col:
                    lo, hi = e.get("min"), e.get("max")
                    rng = f"{lo:g} to {hi:g}" if lo is not None and hi is not None else \
                        f"≥ {lo:g}" if lo is not None else f"≤ {hi:g}" if hi is not None else ""
                    row += f" {rng} |"
                lines.append(row)
            lines.append("")
    return "\n".join(lines).rstrip("\n")


def readme_with_tables(text, decl, readme_path):
    """The README text with its generated section replaced; InputError when
    the README has no such section."""
    begin = BEGIN.format(file=os.path.basename(decl.path))
    start = text.find("<!-- signals: generated")
    stop = text.find(END)
    if start < 0 or stop < start:
        raise InputError(f"{readme_path}: no generated signals section (the lines '{begin}' and '{END}')")
    return text[:start] + begin + "\n\n" + port_tables(decl) + "\n\n" + text[stop:]
