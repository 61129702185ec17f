#!/usr/bin/env bash
# Installs what is missing, builds the generator and every test twice (plain,
# and with AddressSanitizer + UndefinedBehaviorSanitizer), and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
for cfg in plain sanitize; do
  dir=build-test-$cfg
  san=OFF
  [ "$cfg" = sanitize ] && san=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=$san >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done
