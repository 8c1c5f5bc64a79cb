#!/usr/bin/env python3
"""The port tables of each block's README, generated from the block's signal
declarations (blocks/<block>/<S-function>.signals.json), between the lines

    <!-- signals: generated from <S-function>.signals.json by tools/kelvarn_signals.py; ... -->
    <!-- signals: end -->

    tools/kelvarn_signals.py --check   exit status 1, naming each README whose tables differ
    tools/kelvarn_signals.py --write   rewrite the tables

Exit status: 0 up to date (or written), 1 a README differs, 2 bad input.
"""

import argparse
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvarn_tools import InputError  # noqa: E402
from kelvarn_tools.signals import load_declarations, readme_with_tables  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true", help="report READMEs whose tables differ from the declarations")
    mode.add_argument("--write", action="store_true", help="rewrite the tables")
    ap.add_argument("--blocks", default=os.path.join(ROOT, "blocks"), help="the blocks' folders (default: the tree's)")
    args = ap.parse_args(argv)
    stale = []
    try:
        files = sorted(glob.glob(os.path.join(args.blocks, "*", "*.signals.json")))
        if not files:
            raise InputError(f"no signal declarations under {args.blocks}")
        for path in files:
            folder = os.path.dirname(path)
            decl = load_declarations(os.path.basename(path)[: -len(".signals.json")], [folder])
            readme = os.path.join(folder, "README.md")
            try:
                with open(readme, encoding="utf-8") as f:
                    text = f.read()
            except OSError as e:
                raise InputError(f"{readme}: cannot read it: {e.strerror}")
            new = readme_with_tables(text, decl, readme)
            if new != text:
                stale.append(readme)
                if args.write:
                    with open(readme, "w", encoding="utf-8") as f:
                        f.write(new)
    except InputError as e:
        print(f"kelvarn_signals: {e}", file=sys.stderr)
        return 2
    if args.check and stale:
        for r in stale:
            print(f"kelvarn_signals: {r}: the port tables differ from the block's signal declarations; "
                  "run tools/kelvarn_signals.py --write", file=sys.stderr)
        return 1
    for r in stale:
        print(f"kelvarn_signals: wrote {r}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
