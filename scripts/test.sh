#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh) and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$@"
ctest --test-dir "$here/build" --output-on-failure -j "${JOBS:-$(nproc)}"
