#!/usr/bin/env bash
# Installs what is missing, builds the generator and every test twice, and
# runs them:
# - with clang, AddressSanitizer and UndefinedBehaviorSanitizer: everything,
#   including the tests labelled "generated" that compile and run generated C.
#   clang, not gcc: it compiles this tree's C and C++ about twice as fast with
#   the sanitizers on, and the differential query suites compile their C at
#   test time with the same compiler. It also covers what libstdc++ offers
#   clang, which differs from what it offers gcc;
# - with gcc in Release at -O2: the generator, and every generated file in
#   every configuration the tests compile it in, so the generated C compiles
#   the way most firmware is, where the optimiser's warnings (uninitialised
#   data, truncated copies) appear that a Debug build never shows (the unit
#   tests' program compiles unoptimised, with gcc's warnings all the same).
#   -O2, not CMake's -O3: it is what firmware builds use, and the step
#   compiles a fifth faster. The generator's own C++ builds at -O1: gcc's
#   warnings that need the optimiser's data flow (uninitialised values)
#   still run, its output is the same, and its 82 sources take about a fifth
#   less CPU than at -O2 (-O0 saves no more). It builds only what its tests run (target
#   vtor_compile_checks), not the programs of the tests it leaves to the
#   sanitized build. The tests that compile no
#   generated C run here (the unit tests and the simulated device's own
#   tests, on a gcc build of the generator), and the generated tests meant
#   for both host compilers (label "two_compilers": the record layer, the
#   configuration fragments, the query iterators...), which this build has
#   compiled with gcc already; the other generated ones run in the
#   sanitized build only, and running them twice would double their time
#   for little. Neither build compiles the "two_compilers" tests a third
#   time with the other compiler at test time
#   (VANTOREL_OTHER_HOST_COMPILER_TESTS=OFF): each build is that compiler.
# The big-endian and fuzz steps use the Release build's generator. A build
# goes on past a failing target (-k 0), so one failure shows all the others
# and the generator is there for the steps after it.
# Each step prints how long it took and the CPU time it used; ctest's
# per-test times are in
# <build>/Testing/Temporary/LastTest.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# The two build folders take about 6 GB; a full disk shows up only as one
# compiler's or copy's error deep in a step, so say what room there is first.
echo "== free space here: $(df -Pk . | awk 'NR == 2 { printf "%.1f GB", $4 / 1048576 }') (the builds take about 6 GB)"
# The unit tests run as a few processes rather than one per test.
shards=$((jobs * 2))

# CPU seconds (user + system) of every finished child process so far, into
# cpu: on a shared machine a step's CPU time says more than its wall time.
# (`times` runs in this shell: in a subshell it would count none of them.)
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
children_cpu() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, k, /[ms]/); printf "%d", u[1] * 60 + u[2] + k[1] * 60 + k[2] }' "$times_file")
}
children_cpu
step_start=$SECONDS
step_cpu=$cpu
failed=()
step() {
  children_cpu
  echo "== $1: $((SECONDS - step_start)) s, $((cpu - step_cpu)) CPU s"
  step_start=$SECONDS
  step_cpu=$cpu
}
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

for cfg in sanitize release; do
  dir=build-test-$cfg
  if [ "$cfg" = sanitize ]; then
    # Line tables only: a sanitizer's report still names file, line and
    # column of every frame, and the compiles take about a tenth less CPU
    # (measured on a sample of this build's C and C++ files).
    compilers=(CC=clang CXX=clang++) options=(-DVANTOREL_SANITIZE=ON
      -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only)
    type=Debug filters=("") targets=(all)
  else
    compilers=(CC=gcc CXX=g++) options=(-DVANTOREL_SANITIZE=OFF
      "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG")
    type=Release filters=("-LE generated" "-L two_compilers") targets=(vtor_compile_checks)
  fi
  env "${compilers[@]}" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type "${options[@]}" \
    -DVANTOREL_GENERATED_TESTS=ON -DVANTOREL_OTHER_HOST_COMPILER_TESTS=OFF \
    -DVANTOREL_UNIT_TEST_SHARDS=$shards >/dev/null
  if ! cmake --build "$dir" -j "$jobs" --target "${targets[@]}" -- -k 0; then
    echo "== FAILED: $cfg build"
    failed+=("$cfg build")
    step "$cfg build"
    continue
  fi
  step "$cfg build"
  for filter in "${filters[@]}"; do
    # shellcheck disable=SC2086  # a filter is an option and its argument
    run "$cfg tests${filter:+ ($filter)}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure $filter
  done
  step "$cfg tests"
done
# The runtime tests that must also pass on a big-endian target.
run "big-endian tests" scripts/test-bigendian.sh build-test-release
step "big-endian tests"
# Damaged block images fed to the code that trusts the medium, for a bounded time.
run "fuzz targets" scripts/fuzz.sh build-test-release
step "fuzz targets"
if ((${#failed[@]})); then
  printf '== failed steps: %s\n' "${failed[*]}"
  exit 1
fi
echo "== every step passed"
