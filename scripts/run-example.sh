#!/usr/bin/env bash
# Installs what is missing, builds the generator in its release configuration
# and runs it on the example schema. The schema is copied to out/example first
# so that its lock file and the ten generated C files stay out of the source
# tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOREL_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
echo "The generator is $(pwd)/build-release/vantorel"
mkdir -p out/example
cp examples/shop.vtor out/example/shop.vtor
rm -f out/example/shop.vtor.lock
# The example ships with known performance caveats (a three-level ON DELETE
# CASCADE chain, two queries that scan a whole table), which are there on
# purpose to show the report. Without --yes the generator would stop
# at the confirmation prompt, or refuse when standard input is no terminal.
build-release/vantorel out/example/shop.vtor --block-count 4096 -o out/example/gen --yes
ls -l out/example/gen
