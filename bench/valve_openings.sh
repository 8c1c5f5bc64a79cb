#!/usr/bin/env bash
# The cycle example at valve openings 0.5, 0.45, 0.3, 0.2 and 0.15: the run's
# wall time and major steps, and its Evaporator output calls replayed from
# the run's record (bench/evaporator_replay.cpp): wall time per call
# (median), property calls (distinct ones) per call, how the calls were
# solved, and the worst balance residuals.
#
#   bench/valve_openings.sh [--baseline DIR] [--replay-baseline BIN] [OUT_DIR]
#
# --baseline DIR: a baseline build folder; its kelvarn runs the same models
# (its record is replayed with this build's replay, so that the two builds'
# Evaporators can be compared on the same inputs with --replay-baseline BIN,
# a replay built against the baseline's blocks). Run from the repository
# root; OUT_DIR defaults to build/bench/valve_openings.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
baseline= replay_baseline= out=$here/build/bench/valve_openings
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline=$(realpath "$2"); shift ;;
    --replay-baseline) replay_baseline=$(realpath "$2"); shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "valve_openings: unknown option '$1'" >&2; exit 2 ;;
    *) out=$1 ;;
  esac
  shift
done
replay=$here/build/bench/evaporator_replay
[ -x "$replay" ] || { echo "valve_openings: build first ($replay is missing)" >&2; exit 2; }
mkdir -p "$out"
cd "$here"

summary() { # kelvarn's last line: wall time and major steps
  sed -n 's/.*CVODE: \([0-9]*\) major steps.* \([0-9.]*\) s wall time.*/\2 s, \1 major steps/p' "$1"
}
replayed() { # the replay's figures on one line
  awk '/median/{m=$6} /per call:/{pc=$3; d=$6} /solved by/{sub(/.*solved by: /,""); s=$0}
       /worst balance/{r=$5; q=$10} END{gsub(/\(/,"",d); printf "%s ms | %s (%s) | %s | %s | %s", m, pc, d, s, r, q}' "$1"
}

printf '| opening | build | run | Evaporator call, median | property calls (distinct) | solved by | refrigerant balance | secondary balance |\n'
printf '|---:|---|---|---:|---:|---|---:|---:|\n'
for o in 0.5 0.45 0.3 0.2 0.15; do
  model=$out/cycle_$o.json
  sed "s/\"opening\": { \"type\": \"constant\", \"value\": 0.5 }/\"opening\": { \"type\": \"constant\", \"value\": $o }/" \
    examples/cycle.json > "$model"
  grep -q "\"value\": $o }" "$model" || { echo "valve_openings: could not set the opening in a copy of examples/cycle.json" >&2; exit 1; }
  builds=(this)
  [ -n "$baseline" ] && builds+=(baseline)
  for b in "${builds[@]}"; do
    kelvarn=$here/build/kelvarn
    [ "$b" = baseline ] && kelvarn=$baseline/kelvarn
    "$kelvarn" run "$model" -o "$out/cycle_${o}_$b.csv" 2> "$out/cycle_${o}_$b.log" > /dev/null
    "$replay" "$out/cycle_${o}_$b.csv" > "$out/replay_${o}_$b.txt"
    label="this build"
    [ "$b" = baseline ] && label="baseline run, this Evaporator"
    printf '| %s | %s | %s | %s |\n' "$o" "$label" "$(summary "$out/cycle_${o}_$b.log")" "$(replayed "$out/replay_${o}_$b.txt")"
    if [ "$b" = baseline ] && [ -n "$replay_baseline" ]; then
      "$replay_baseline" "$out/cycle_${o}_$b.csv" > "$out/replay_${o}_baseline_blocks.txt"
      printf '| %s | baseline run, the baseline'"'"'s Evaporator | (same run) | %s |\n' "$o" "$(replayed "$out/replay_${o}_baseline_blocks.txt")"
    fi
  done
done
