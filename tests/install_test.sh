#!/usr/bin/env bash
# cmake --install into a fresh prefix, then the installed kelvarn from a
# folder of its own, outside both trees: it finds its plug-ins, the FMU's
# library, the property library it packs and its tools relative to itself,
# and neither the program nor a plug-in carries a path of the source or
# build tree.
#   tests/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
scratch=$build/test_scratch/install
rm -rf "$scratch"
mkdir -p "$scratch/user"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install_test: $*" >&2; exit 1; }

for f in "$prefix/bin/kelvarn" "$prefix"/lib/kelvarn/plugins/*.so; do
  if strings "$f" | grep -qF -e "$source" -e "$build"; then
    fail "$f names a path of the source or build tree: $(strings "$f" | grep -F -e "$source" -e "$build" | head -1)"
  fi
done
for b in Throttle Compressor Evaporator Condenser; do
  cmp -s "$source/blocks/${b,}/$b.signals.json" "$prefix/lib/kelvarn/plugins/$b.signals.json" ||
    fail "the installed $b.signals.json is not the block's"
done

cd "$scratch/user"
cp "$source/examples/low_side.json" .
# The blocks bind the property library of the current folder, as they are
# written: a user links the installed one (or copies it).
ln -s "$prefix/lib/kelvarn/Kelvarn_files" Kelvarn_files
"$prefix/bin/kelvarn" run low_side.json -o indices.csv -q
"$build/kelvarn" run low_side.json -o build.csv -q
cmp -s indices.csv build.csv || fail "the installed kelvarn's results differ from the build's"
"$prefix/bin/kelvarn" run low_side.json --header names -o names.csv -q
head -1 names.csv | grep -q '^time \[s\],.*evaporator.superheat \[K\]' || fail "no named header: $(head -1 names.csv)"
"$prefix/bin/kelvarn" describe Evaporator | grep -q "superheat" || fail "describe finds no declarations"
rm Kelvarn_files # packing takes the program's own property library
"$prefix/bin/kelvarn" fmu low_side.json -o low_side.fmu -q
unzip -l low_side.fmu | grep -q "binaries/linux64/plugins/Evaporator.signals.json" || fail "the FMU lacks the declarations"
ln -s "$prefix/lib/kelvarn/Kelvarn_files" Kelvarn_files
env -u KELVARN_PLUGINS "$prefix/bin/kelvarn" plot indices.csv -s evaporator.0[10] -o series.png
[ -s series.png ] || fail "kelvarn plot wrote nothing"
echo "install_test: the installed kelvarn runs, describes, packs and plots from $scratch/user"
