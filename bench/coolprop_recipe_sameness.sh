#!/usr/bin/env bash
# Whether two builds of CoolProp give the same numbers, bit for bit, for every
# fluid of the library (build/bench/coolprop_table: constants, saturation from
# temperature and from pressure, single-phase states, the pressure-enthalpy
# and pressure-entropy inversions, transport properties, each fluid's JSON
# text), say a build made with an older recipe and one made with ours:
#
#   bench/coolprop_recipe_sameness.sh OLD_LIBRARY NEW_LIBRARY [--build-dir DIR]
#                                     [--skip FLUID,FLUID...]
#
# e.g. ~/.cache/kelvarn/coolprop-7.1.0/install/lib/libCoolProp.so.7.1.0 (the
# first recipe) against the library build/Kelvarn_files/ holds. Prints the
# first differing lines, if any, and exits 1 when the tables differ.
#
# By default MethylOleate is left out: the inverse T(ln p) expansion of its
# superancillary does not finish building within minutes, with or without
# our patch (without it, on every saturation call from a pressure), so any
# such call hangs; --skip '' includes it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$here/build
skip=MethylOleate
libraries=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(realpath -m "$2"); shift ;;
    --skip) skip=$2; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "coolprop_recipe_sameness: unknown option '$1' (see --help)" >&2; exit 2 ;;
    *) libraries+=("$(realpath -m "$1")") ;;
  esac
  shift
done
if [ ${#libraries[@]} -ne 2 ]; then
  echo "coolprop_recipe_sameness: give two libraries, the old and the new (see --help)" >&2
  exit 2
fi
table=$build_dir/bench/coolprop_table
[ -x "$table" ] || { echo "coolprop_recipe_sameness: '$table' is missing; build first" >&2; exit 2; }
for lib in "${libraries[@]}"; do
  [ -f "$lib" ] || { echo "coolprop_recipe_sameness: no library at '$lib'" >&2; exit 2; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$table" "${libraries[0]}" --json --skip "$skip" > "$scratch/old.txt" &
old_pid=$!
"$table" "${libraries[1]}" --json --skip "$skip" > "$scratch/new.txt"
wait "$old_pid"

lines=$(wc -l < "$scratch/new.txt")
failures=$(grep -c ' : ' "$scratch/new.txt" || true)
fluids=$(grep -c ' JSON ' "$scratch/new.txt" || true)
if cmp -s "$scratch/old.txt" "$scratch/new.txt"; then
  echo "same: $lines lines ($fluids fluids with their JSON texts, $failures failing calls with their messages), bit for bit"
  exit 0
fi
echo "the tables differ:"
diff "$scratch/old.txt" "$scratch/new.txt" | head -n 40
exit 1
