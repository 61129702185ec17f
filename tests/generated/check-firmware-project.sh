#!/usr/bin/env bash
# Usage: check-firmware-project.sh BUILD_DIR SOURCE_DIR WORKDIR
# Installs the built generator into a scratch prefix, builds the example
# firmware project against the installed package (find_package(Vantorel)),
# runs it, and checks that a second build has nothing to do: a generation
# that changes nothing must not make the runtime recompile.
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/vantorel" ] || { echo "cmake --install did not install the generator" >&2; exit 1; }
cmake -S "$source/examples/firmware" -B "$work/fw" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/fw"
"$work/fw/shop_firmware"
# Touching the schema reruns the generator; its outputs keep their times.
touch "$work/fw/shop.vtor"
out=$(cmake --build "$work/fw" -- -d explain 2>&1)
if grep -q "Building C object" <<<"$out"; then
  echo "a generation that changed nothing recompiled the runtime:" >&2
  echo "$out" >&2
  exit 1
fi
echo "firmware project built, ran, and rebuilt nothing"
