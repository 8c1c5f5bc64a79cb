#!/usr/bin/env bash
# Wall time of every example with plain CoolProp and with the fast property
# library at Kelvarn_files/libCoolProp.so, and whether both give the same CSV.
#
#   bench/props_examples.sh [--build-dir DIR] [--runs N] [EXAMPLE.json ...]
#
# Each run happens in a scratch folder whose Kelvarn_files/ holds one of the
# two libraries (the plug-ins load it relative to the current folder); the
# libraries come from DIR/props/Kelvarn_files/, where the fast library is
# built beside a copy of the real CoolProp. Without EXAMPLE arguments every
# .json under examples/ is run. With --runs N the best of N runs is shown.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$here/build
runs=1
models=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(realpath -m "$2"); shift ;;
    --runs) runs=$2; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "props_examples: unknown option '$1' (see --help)" >&2; exit 2 ;;
    *) models+=("$(realpath -m "$1")") ;;
  esac
  shift
done
case "$runs" in ''|*[!0-9]*|0) echo "props_examples: --runs takes a positive whole number, not '$runs'" >&2; exit 2 ;; esac

kelvarn=$build_dir/kelvarn
libraries=$build_dir/props/Kelvarn_files
fast=$libraries/libCoolProp.so
real=$(find "$libraries" -maxdepth 1 -name 'libCoolProp.so.*' | head -n 1)
for need in "$kelvarn" "$fast" "$real"; do
  if [ ! -f "$need" ]; then
    echo "props_examples: '$need' is missing; build first (scripts/setup.sh, or cmake --build $build_dir)" >&2
    exit 2
  fi
done
if [ ${#models[@]} -eq 0 ]; then
  while IFS= read -r m; do models+=("$m"); done < <(find "$here/examples" -name '*.json' | sort)
fi
if [ ${#models[@]} -eq 0 ]; then
  echo "props_examples: no examples under $here/examples" >&2
  exit 2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/plain/Kelvarn_files" "$scratch/fast/Kelvarn_files"
cp "$real" "$scratch/plain/Kelvarn_files/libCoolProp.so"
cp "$fast" "$real" "$scratch/fast/Kelvarn_files/"

plugin_args=()
[ -d "$build_dir/examples/plugins" ] && plugin_args=(--plugins "$build_dir/examples/plugins")

# Seconds of the best of $runs runs of one model with one library; the CSV
# lands in $scratch/<library>.csv. Prints "failed" if a run fails.
time_model() {
  local library=$1 model=$2 best="" start end seconds
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    if ! (cd "$scratch/$library" && "$kelvarn" run "$model" -o "$scratch/$library.csv" --quiet "${plugin_args[@]}" \
            2> "$scratch/$library.err"); then
      echo failed
      return
    fi
    end=$(date +%s%N)
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    if [ -z "$best" ] || awk -v s="$seconds" -v b="$best" 'BEGIN { exit !(s < b) }'; then best=$seconds; fi
  done
  echo "$best"
}

echo "| example | plain CoolProp, s | fast library, s | speed-up | same CSV |"
echo "|---|---:|---:|---:|---|"
status=0
for model in "${models[@]}"; do
  name=${model#"$here"/}
  rm -f "$scratch/plain.csv" "$scratch/fast.csv"
  plain_s=$(time_model plain "$model")
  fast_s=$(time_model fast "$model")
  if [ "$plain_s" = failed ] || [ "$fast_s" = failed ]; then
    for library in plain fast; do
      [ -s "$scratch/$library.err" ] && sed "s|^|props_examples: $name ($library): |" "$scratch/$library.err" >&2
    done
    echo "| $name | $plain_s | $fast_s | | |"
    status=1
    continue
  fi
  speedup=$(awk -v p="$plain_s" -v f="$fast_s" 'BEGIN { if (f > 0) printf "%.1f", p / f; else print "-" }')
  same=no
  cmp -s "$scratch/plain.csv" "$scratch/fast.csv" && same=yes
  [ "$same" = yes ] || status=1
  echo "| $name | $plain_s | $fast_s | $speedup | $same |"
done
exit $status
