#!/usr/bin/env bash
# Fetches CoolProp's source distribution from the Python package index,
# checks its hash, applies our patches and compiles libCoolProp.so with our
# own recipe (cmake/coolprop). The result is cached outside the clone and
# reused.
#
# The cache folder is named after the version and a hash of the recipe
# (cmake/coolprop/ and this script): a changed recipe builds into a new
# folder, and a build made with an older recipe stays where it is, valid for
# whoever still links it (remove old folders by hand once nobody does).
#
# Prints the path of the built library on its last line of stdout.
# Environment: KELVARN_CACHE (default ~/.cache/kelvarn), JOBS.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
version=7.1.0
sha256=c7b50f368e31a7c4589a8e05e54d90d66c94488d7d62ae03ec6f13425c621a44
cache=${KELVARN_CACHE:-$HOME/.cache/kelvarn}
recipe_files=("$here/scripts/build_coolprop.sh")
while IFS= read -r f; do recipe_files+=("$f"); done < <(find "$here/cmake/coolprop" -type f | LC_ALL=C sort)
recipe=$(for f in "${recipe_files[@]}"; do echo "${f#"$here"/}"; sha256sum < "$f"; done | sha256sum | cut -c1-12)
root=$cache/coolprop-$version-$recipe
lib=$root/install/lib/libCoolProp.so.$version
jobs=${JOBS:-$(nproc)}

log() { echo "build_coolprop: $*" >&2; }

complete() { [ -f "$lib" ] && [ -f "$root/install/include/CoolPropLib.h" ] && [ -f "$root/.complete" ]; }
if complete; then
  log "using cached $lib"
  echo "$lib"
  exit 0
fi

# One build per folder at a time: a second setup waits for the first.
mkdir -p "$cache"
exec 9> "$root.lock"
flock 9
if complete; then
  log "using cached $lib (built meanwhile)"
  echo "$lib"
  exit 0
fi

# The archive, shared by every recipe of this version.
archive=$cache/coolprop-$version.tar.gz
verified() { [ -f "$1" ] && echo "$sha256  $1" | sha256sum -c --quiet - >/dev/null 2>&1; }
if ! verified "$archive"; then
  rm -f "$archive"
  # Folders of the first recipe keep their archive inside (read, not moved).
  old=$cache/coolprop-$version/coolprop-$version.tar.gz
  if verified "$old"; then
    cp "$old" "$archive.tmp" && mv "$archive.tmp" "$archive"
  else
    log "downloading the CoolProp $version source distribution"
    # pip prepares the metadata of a source distribution before it saves it;
    # without build isolation that needs setuptools and wheel installed.
    python3 -m pip install --quiet --disable-pip-version-check wheel setuptools >&2
    tmp=$(mktemp -d)
    python3 -m pip download --quiet --disable-pip-version-check --no-deps \
        --no-binary :all: --no-build-isolation "coolprop==$version" -d "$tmp" >&2
    mv "$tmp/coolprop-$version.tar.gz" "$archive"
    rm -rf "$tmp"
  fi
fi
if ! verified "$archive"; then
  log "the downloaded archive does not have the pinned SHA-256 $sha256; refusing to build it"
  exit 1
fi

src=$root/src
rm -rf "$src" "$root/build" "$root/install" "$root/.complete"
mkdir -p "$src"
tar -xzf "$archive" -C "$src" --strip-components=1
for p in "$here"/cmake/coolprop/patches/*.patch; do
  [ -e "$p" ] || continue
  log "applying $(basename "$p")"
  patch -p1 --forward --fuzz=0 --quiet -d "$src" < "$p" >&2
done

log "compiling CoolProp with $jobs jobs (a few minutes) into $root"
cmake -S "$here/cmake/coolprop" -B "$root/build" -G Ninja \
      -DCOOLPROP_SOURCE_DIR="$src" -DCOOLPROP_VERSION="$version" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$root/install" >&2
cmake --build "$root/build" -j "$jobs" >&2
cmake --install "$root/build" >&2
# The property library's own headers, for code that links CoolProp directly.
mkdir -p "$root/install/include/coolprop"
cp -r "$src/include/." "$root/install/include/coolprop/"
cp -r "$src/externals/fmtlib/include/fmt" "$root/install/include/coolprop/"

# Check: PropsSI is exported unmangled and answers a known state.
if ! nm -D --defined-only "$lib" | awk '$3 == "PropsSI" { found = 1 } END { exit !found }'; then
  log "$lib does not export PropsSI with C linkage"
  exit 1
fi
python3 - "$lib" >&2 <<'PY'
import ctypes, sys
cp = ctypes.CDLL(sys.argv[1])
cp.PropsSI.restype = ctypes.c_double
cp.PropsSI.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_double,
                       ctypes.c_char_p, ctypes.c_double, ctypes.c_char_p]
p = cp.PropsSI(b"P", b"T", 273.15, b"Q", 0.0, b"R134a")
print("build_coolprop: PropsSI(P, T=273.15 K, Q=0, R134a) = %.1f Pa" % p)
if not (292000.0 < p < 293600.0):
    sys.exit("build_coolprop: unexpected saturation pressure of R134a at 0 degC: %r" % p)
PY
touch "$root/.complete"
echo "$lib"
