#!/usr/bin/env bash
# Start-up, cost per property call and run speed, for this build and, side by
# side in the same run, for a baseline build (say, one of main before a
# change):
#
#   bench/props_speed.sh [--build-dir DIR] [--baseline DIR] [--runs N]
#                        [--scale K] [--no-plain-run] [--no-tests]
#
#   1. start-up: a fresh process loading the property library and making
#      its first call on R134a, then INCOMP::MEG-30% and Water (a model's
#      refrigerant and secondary fluids), median of N processes
#      (build/bench/props_startup), plain CoolProp and the fast library;
#   2. cost per call: build/props/props_bench --costs, every call evaluated
#      (KELVARN_PROPS_CACHE=off) and repeated calls (the call cache on);
#      the baseline's pair of libraries through --libraries;
#   3. examples/low_side.json run K times longer (default 10): simulated
#      seconds per wall second with plain CoolProp, the fast library and the
#      fluid name BICUBIC&HEOS::R134a, median of N runs, and whether the
#      baseline and this build write the same CSV (cmp, bit for bit);
#   4. the test suite's wall time (ctest -j 8), once per build.
#
# --no-plain-run leaves plain CoolProp out of 3 (the baseline's takes minutes);
# --no-tests leaves out 4. The machine is shared: read medians and ratios.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$here/build
baseline=""
runs=5
scale=10
plain_run=yes
tests=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(realpath -m "$2"); shift ;;
    --baseline) baseline=$(realpath -m "$2"); shift ;;
    --runs) runs=$2; shift ;;
    --scale) scale=$2; shift ;;
    --no-plain-run) plain_run=no ;;
    --no-tests) tests=no ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "props_speed: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
for n in "$runs" "$scale"; do
  case "$n" in ''|*[!0-9]*|0) echo "props_speed: --runs and --scale take positive whole numbers, not '$n'" >&2; exit 2 ;; esac
done

startup=$build_dir/bench/props_startup
props_bench=$build_dir/props/props_bench
builds=("$build_dir")
names=("this build")
if [ -n "$baseline" ]; then
  builds=("$baseline" "$build_dir")
  names=("baseline" "this build")
fi
for b in "${builds[@]}"; do
  for need in "$b/kelvarn" "$b/props/Kelvarn_files/libCoolProp.so"; do
    [ -f "$need" ] || { echo "props_speed: '$need' is missing; build first" >&2; exit 2; }
  done
done
for need in "$startup" "$props_bench"; do
  [ -f "$need" ] || { echo "props_speed: '$need' is missing; build first (cmake --build $build_dir)" >&2; exit 2; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
plain_of() { find "$1/props/Kelvarn_files" -maxdepth 1 -name 'libCoolProp.so.*' | head -n 1; }

# Folders whose Kelvarn_files/ hold each library, per build.
for i in "${!builds[@]}"; do
  b=${builds[$i]}
  mkdir -p "$scratch/$i/plain/Kelvarn_files" "$scratch/$i/fast/Kelvarn_files"
  cp "$(plain_of "$b")" "$scratch/$i/plain/Kelvarn_files/libCoolProp.so"
  cp "$b/props/Kelvarn_files/"* "$scratch/$i/fast/Kelvarn_files/"
done

echo "## Start-up: load and first calls (R134a, INCOMP::MEG-30%, Water), median of $runs processes, s"
echo
echo "| build | library | load | first R134a | then MEG-30% | then Water | total |"
echo "|---|---|---:|---:|---:|---:|---:|"
for i in "${!builds[@]}"; do
  for library in plain fast; do
    : > "$scratch/startup"
    for _ in $(seq "$runs"); do
      "$startup" "$scratch/$i/$library/Kelvarn_files/libCoolProp.so" R134a INCOMP::MEG-30% Water >> "$scratch/startup"
    done
    row="| ${names[$i]} | $library |"
    for field in 2 4 6 8 10; do
      row="$row $(awk -v f=$field '{ print $f }' "$scratch/startup" | median) |"
    done
    echo "$row"
  done
done
echo

echo "## Cost per call, microseconds"
echo
for i in "${!builds[@]}"; do
  if [ "${names[$i]}" = baseline ]; then
    echo "### baseline (no call cache)"
    "$props_bench" --costs --libraries "${builds[$i]}/props/Kelvarn_files" | sed -n '/^|/p'
  else
    echo "### this build, every call evaluated (KELVARN_PROPS_CACHE=off)"
    KELVARN_PROPS_CACHE=off "$props_bench" --costs | sed -n '/^|/p'
    echo
    echo "### this build, repeated calls (call cache on)"
    "$props_bench" --costs | sed -n '/^|/p'
  fi
  echo
done

# The low-pressure side, K times longer; the same model with the tabular name.
stop=$(sed -n 's/.*"stop_time": *\([0-9.eE+-]*\).*/\1/p' "$here/examples/low_side.json" | head -n 1)
long_stop=$(awk -v s="$stop" -v k="$scale" 'BEGIN { print s * k }')
sed "s/\"stop_time\": *$stop/\"stop_time\": $long_stop/" "$here/examples/low_side.json" > "$scratch/low_side_long.json"
sed 's/"R134a"/"BICUBIC\&HEOS::R134a"/g' "$scratch/low_side_long.json" > "$scratch/low_side_long_bicubic.json"
grep -q "\"stop_time\": $long_stop" "$scratch/low_side_long.json" || { echo "props_speed: cannot lengthen examples/low_side.json" >&2; exit 1; }

echo "## examples/low_side.json run $scale times longer ($long_stop s simulated): simulated s per wall s, median of $runs runs"
echo
echo "| build | plain CoolProp | fast library | BICUBIC&HEOS::R134a |"
echo "|---|---:|---:|---:|"
variants=(plain fast bicubic)
for i in "${!builds[@]}"; do
  row="| ${names[$i]} |"
  for variant in "${variants[@]}"; do
    library=$variant model=$scratch/low_side_long.json n=$runs
    [ "$variant" = bicubic ] && library=fast model=$scratch/low_side_long_bicubic.json
    if [ "$variant" = plain ] && [ "$plain_run" = no ]; then row="$row – |"; continue; fi
    [ "$variant" = plain ] && n=1  # minutes a run with plain CoolProp before the start-up change
    : > "$scratch/walls"
    for _ in $(seq "$n"); do
      start=$(date +%s%N)
      (cd "$scratch/$i/$library" && "${builds[$i]}/kelvarn" run "$model" -o "$scratch/$i-$variant.csv" --quiet)
      end=$(date +%s%N)
      awk -v a="$start" -v b="$end" 'BEGIN { print (b - a) / 1e9 }' >> "$scratch/walls"
    done
    wall=$(median < "$scratch/walls")
    row="$row $(awk -v s="$long_stop" -v w="$wall" 'BEGIN { printf "%.1f (%.2f s)", s / w, w }') |"
  done
  echo "$row"
done
echo
if [ ${#builds[@]} -eq 2 ]; then
  for variant in "${variants[@]}"; do
    [ -f "$scratch/0-$variant.csv" ] || continue
    if cmp -s "$scratch/0-$variant.csv" "$scratch/1-$variant.csv"; then same=yes; else same=NO; fi
    echo "- same CSV as the baseline with $variant: $same"
  done
  echo
fi

if [ "$tests" = yes ]; then
  echo "## Test suite: wall time of ctest -j 8"
  echo
  echo "| build | tests | wall, s |"
  echo "|---|---:|---:|"
  for i in "${!builds[@]}"; do
    start=$(date +%s%N)
    ctest --test-dir "${builds[$i]}" -j 8 > "$scratch/ctest.log" 2>&1 || true
    end=$(date +%s%N)
    summary=$(grep -E "tests passed|tests failed" "$scratch/ctest.log" | tail -n 1)
    echo "| ${names[$i]} | $summary | $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 1e9 }') |"
  done
  echo
fi
