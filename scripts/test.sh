#!/usr/bin/env bash
# Installs what is missing, builds the generator and every test twice (plain,
# and with AddressSanitizer + UndefinedBehaviorSanitizer), and runs them. Tests
# labelled "generated" compile and run generated C; they run once, in the
# sanitized build, since the plain run would repeat the same compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

# The generator must also build with clang (libstdc++ with clang differs from
# gcc in what it offers). Only the generator and its unit tests are built and
# run here; the generated-code and C harness tests run in the gcc builds below.
CC=clang CXX=clang++ cmake -S . -B build-test-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-test-clang -j "$jobs" --target vantorel vantorel_tests
build-test-clang/tests/vantorel_tests --gtest_brief=1 --gtest_filter='-*CompiledC.*'

for cfg in plain sanitize; do
  dir=build-test-$cfg
  san=OFF
  [ "$cfg" = sanitize ] && san=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=$san >/dev/null
  cmake --build "$dir" -j "$jobs"
  filter=()
  [ "$cfg" = plain ] && filter=(-LE generated)
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${filter[@]}"
done
# The runtime tests that must also pass on a big-endian target.
scripts/test-bigendian.sh build-test-plain
# Damaged block images fed to the code that trusts the medium, for a bounded time.
scripts/fuzz.sh build-test-plain
