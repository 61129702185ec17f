#!/usr/bin/env bash
# Installs what is missing, builds the generator and every test three times, and
# runs them:
# - plain, with clang (libstdc++ with clang differs from gcc in what it
#   offers): the generator, its unit tests and the simulated device's tests;
# - with gcc, AddressSanitizer and UndefinedBehaviorSanitizer: everything,
#   including the tests labelled "generated" that compile and run generated C
#   (they are built and run only here, since a second build would repeat the
#   same compiles);
# - with gcc in Release at -O2, built only, not run: the generated C compiled
#   the way most firmware is, where the optimiser's warnings (uninitialised
#   data, truncated copies) appear that a Debug build never shows. -O2, not
#   CMake's -O3: it is what firmware builds use, and the step compiles a
#   fifth faster. Running the tests again would double their time for
#   little: the sanitized build runs them all.
# Each step prints how long it took; ctest's per-test times are in
# <build>/Testing/Temporary/LastTest.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# The unit tests run as a few processes rather than one per test.
shards=$((jobs * 2))

step_start=$SECONDS
failed=()
step() { echo "== $1: $((SECONDS - step_start)) s"; step_start=$SECONDS; }
# Runs one step; a failing step is reported and the next ones still run, so
# one failure never hides another. The script fails at the end.
run() {
  local name=$1
  shift
  if ! "$@"; then
    echo "== FAILED: $name"
    failed+=("$name")
  fi
}

for cfg in plain sanitize release; do
  dir=build-test-$cfg
  type=Debug
  if [ "$cfg" = plain ]; then
    compilers=(CC=clang CXX=clang++) options=(-DVANTOREL_SANITIZE=OFF -DVANTOREL_GENERATED_TESTS=OFF)
    filter=(-LE generated)
  elif [ "$cfg" = sanitize ]; then
    compilers=(CC=gcc CXX=g++) options=(-DVANTOREL_SANITIZE=ON -DVANTOREL_GENERATED_TESTS=ON)
    filter=()
  else
    compilers=(CC=gcc CXX=g++) options=(-DVANTOREL_SANITIZE=OFF -DVANTOREL_GENERATED_TESTS=ON
      "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG")
    type=Release
  fi
  env "${compilers[@]}" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type "${options[@]}" \
    -DVANTOREL_UNIT_TEST_SHARDS=$shards >/dev/null
  if ! cmake --build "$dir" -j "$jobs"; then
    echo "== FAILED: $cfg build"
    failed+=("$cfg build")
    step "$cfg build"
    continue
  fi
  step "$cfg build"
  if [ "$cfg" = release ]; then continue; fi
  run "$cfg tests" ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${filter[@]}"
  step "$cfg tests"
done
# The runtime tests that must also pass on a big-endian target.
run "big-endian tests" scripts/test-bigendian.sh build-test-plain
step "big-endian tests"
# Damaged block images fed to the code that trusts the medium, for a bounded time.
run "fuzz targets" scripts/fuzz.sh build-test-plain
step "fuzz targets"
if ((${#failed[@]})); then
  printf '== failed steps: %s\n' "${failed[*]}"
  exit 1
fi
echo "== every step passed"
