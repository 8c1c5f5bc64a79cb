#!/usr/bin/env bash
# Sets up Kelvarn on this machine, idempotently:
#   1. Debian packages: compiler, CMake, Ninja, boost headers, nlohmann-json,
#      SUNDIALS, GoogleTest;
#   2. the project's Python virtual environment .venv/ with the pinned
#      packages of tools/requirements.txt (plots, sweeps, and FMPy, which
#      the FMU tests import); nothing is installed into the system's Python;
#   3. CoolProp from its source distribution (scripts/build_coolprop.sh,
#      which downloads it with the environment's pip), built once into
#      ~/.cache/kelvarn and reused;
#   4. the project in build/, and the property library in Kelvarn_files/
#      of the repository (the plug-ins load it relative to the current folder).
#
# Options:
#   --plain-coolprop   put plain CoolProp at Kelvarn_files/libCoolProp.so
#                      instead of Kelvarn's fast PropsSI library
#   --build-dir DIR    build folder (default: build)
#   --debug            Debug build instead of Release
#   --no-tests         leave out the tests and the benchmarks (the program,
#                      the plug-ins, the FMU library and the tools only)
#   --sanitize         a build under AddressSanitizer and UBSan in
#                      build-sanitize/ (or --build-dir), with plain CoolProp
#                      at its Kelvarn_files/; the repository's Kelvarn_files/
#                      is left as it is. For the fuzz driver
#                      (tests/fuzz/fuzz_model_loader) and the tests.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$here/build
property_library=fast
build_type=Release
sanitize=OFF
build_dir_given=no
tests=ON
while [ $# -gt 0 ]; do
  case "$1" in
    --plain-coolprop) property_library=coolprop ;;
    --build-dir) build_dir=$(realpath -m "$2"); build_dir_given=yes; shift ;;
    --debug) build_type=Debug ;;
    --sanitize) sanitize=ON ;;
    --no-tests) tests=OFF ;;
    -h|--help) sed -n '2,/^set -euo pipefail/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "setup: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ "$sanitize" = ON ]; then
  [ "$build_dir_given" = yes ] || build_dir=$here/build-sanitize
  [ "$build_type" = Debug ] || build_type=RelWithDebInfo
  property_library=coolprop # plain CoolProp: loadable by tools that run without the sanitizers
fi

log() { echo "setup: $*" >&2; }

# 1. Debian packages ---------------------------------------------------------
packages=(build-essential patch cmake ninja-build pkg-config libboost-dev
          nlohmann-json3-dev libsundials-dev libgtest-dev zlib1g-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in python3 python3-venv; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  log "installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# 2. Python tools --------------------------------------------------------------
# A virtual environment of the project's own, on Debian's Python, with the
# pinned requirements; nothing goes into the system's Python. pip is asked
# only when the requirements changed since the last install.
venv=$here/.venv
requirements=$here/tools/requirements.txt
if [ ! -x "$venv/bin/python" ]; then
  log "creating the Python environment $venv"
  /usr/bin/python3 -m venv "$venv"
fi
if ! cmp -s "$requirements" "$venv/.requirements-installed"; then
  log "installing the Python tools' requirements into $venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements" >&2
  cp "$requirements" "$venv/.requirements-installed"
fi

# 3. CoolProp ----------------------------------------------------------------
# Run with the environment first on PATH, so that its `python3 -m pip`
# (the download of the source distribution, and the build requirements pip
# needs for it) is the environment's, never the system's.
coolprop_lib=$(PATH="$venv/bin:$PATH" "$here/scripts/build_coolprop.sh" | tail -n 1)
coolprop_include=$(dirname "$(dirname "$coolprop_lib")")/include

# 4. The project -------------------------------------------------------------
# The fast library exists once props/ is in the tree; until then plain CoolProp.
[ -f "$here/props/CMakeLists.txt" ] || property_library=coolprop
log "configuring $build_dir ($build_type, property library: $property_library)"
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
      -DKELVARN_COOLPROP_LIBRARY="$coolprop_lib" \
      -DKELVARN_COOLPROP_INCLUDE_DIR="$coolprop_include" \
      -DKELVARN_PROPERTY_LIBRARY="$property_library" -DKELVARN_SANITIZE="$sanitize" \
      -DKELVARN_PYTHON="$venv/bin/python" -DKELVARN_BUILD_TESTS="$tests" -DKELVARN_BUILD_BENCHMARKS="$tests" >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"

if [ "$sanitize" = ON ]; then
  log "done: sanitizer build in $build_dir (its own Kelvarn_files/); run $build_dir/tests/fuzz/fuzz_model_loader or ctest --test-dir $build_dir"
  exit 0
fi
mkdir -p "$here/Kelvarn_files"
cp -f "$build_dir"/Kelvarn_files/* "$here/Kelvarn_files/"
log "done: $build_dir/kelvarn, plug-ins in $build_dir/plugins, property library in Kelvarn_files/ ($property_library)"
