#!/usr/bin/env bash
# Installs what is missing, builds the generator and runs it on the example
# schema. The schema is copied to out/example first so that its lock file and
# the ten generated C files stay out of the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-example -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_BUILD_TESTS=OFF >/dev/null
cmake --build build-example -j "$(nproc)"
mkdir -p out/example
cp examples/shop.vtor out/example/shop.vtor
rm -f out/example/shop.vtor.lock
build-example/vantorel out/example/shop.vtor --block-count 4096 -o out/example/gen --yes
ls -l out/example/gen
