#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh) and runs every test. With
# --sanitize, the build under AddressSanitizer and UBSan in build-sanitize/
# and its tests (about six minutes with three jobs; not CI's default run).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The tests run in the folder setup.sh builds.
build_dir=$here/build
given=""
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) [ -n "$given" ] || build_dir=$here/build-sanitize ;;
    --build-dir) build_dir=$(realpath -m "$2"); given=yes; shift ;;
  esac
  shift
done
"$here/scripts/setup.sh" "${args[@]}"
ctest --test-dir "$build_dir" --output-on-failure -j "${JOBS:-$(nproc)}"
