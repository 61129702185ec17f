#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, clang) against runtimes generated in byte and
# program-page mode, and runs each for a bounded time from the seed corpus in
# tests/fuzz/corpus/<target>. New inputs go to a scratch corpus in the build
# directory; a crash, leak or time-out fails the run and leaves the input as
# <build>/fuzz/<target>-page_<P>/crash-* (replay: ./<binary> <crash file>).
#
#   scripts/fuzz.sh [BUILD_DIR]        (default build-test-release)
#
# FUZZ_SECONDS sets the time per target and mode (default 10); FUZZ_JOBS the
# number of runs side by side (default: one per processor); FUZZ_TARGETS
# picks targets (default "records cache ring superblock tree"). A longer run, e.g.
# ten minutes each: FUZZ_SECONDS=600 scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-test-release}
gen=$build/vantorel
if [ ! -x "$gen" ]; then
  echo "fuzz: no vantorel in $build (build it first)" >&2
  exit 1
fi
seconds=${FUZZ_SECONDS:-10}
targets=${FUZZ_TARGETS:-records cache ring superblock tree}
rt=tests/runtime
work=$build/fuzz
mkdir -p "$work"
# Sections let a target link only the parts of the runtime it reaches.
# A short run is built unoptimised: a target that includes the runtime's
# sources compiles in a fifth of the CPU time it takes at -O1, for about half
# the inputs a second, so ten seconds at -O0 try as many inputs as five at
# -O1 for less than half the CPU. A long run gets the faster code.
opt=-O0
if ((seconds > 60)); then
  opt=-O1
fi
cflags=(-std=c11 -g "$opt" -Wall -Wextra -Werror -DVTOR_WITH_TEST_ENTRY_POINTS=1 -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=all -ffunction-sections -fdata-sections)
failed=()
# The runtime a target is built against: the superblock decoders get a schema
# with replica counts 1 to 4, an index and foreign keys, and 4-byte block ids;
# the tree's node readers the tree tests' schema on a small device with a cache
# that holds the whole tree; the others one table of two replicas.
generate() {
  local target=$1 page=$2 out=$work/gen-$1-page_$2 schema options
  if [ "$target" = superblock ]; then
    schema=$rt/txn/mixed.vtor
    options=(--block-count 70000 --block-size 4096)
  elif [ "$target" = tree ]; then
    schema=$rt/tree/tree.vtor
    options=(--block-count 1024 --block-size 1024 --cache-size 262144)
  else
    schema=$rt/bigendian/cache.vtor
    options=(--block-count 256 --block-size 4096 --cache-size 16384)
  fi
  rm -rf "$out"
  mkdir -p "$out/schema"
  cp "$schema" "$out/schema/"
  "$gen" "$out/schema/$(basename "$schema")" "${options[@]}" --program-page-size "$page" --yes --quiet -o "$out/out" >&2
  echo "$out/out"
}

# One target in one mode: generate, build, run; the outcome goes to
# <dir>/result and the log stays in <dir>/log.
run_one() {
  local t=$1 page=$2 dir=$work/$1-page_$2 out srcs
  mkdir -p "$dir/corpus"
  out=$(generate "$t" "$page")
  srcs=("tests/fuzz/fuzz_$t.c" "$out/vtor_records.c")
  [ "$t" != records ] && srcs+=("$rt/flashsim/flashsim.c" "$rt/flashsim/flashsim_sweep.c" "$rt/testkit/testkit.c")
  [ "$t" = superblock ] && srcs+=("$out/vtor_block.c")
  # The runtime's repair calls the table functions (the rebuilds of the
  # index and reference trees, the repair delete) and the index scans, which
  # the tables' and indexes' sources define; the coverage instrumentation
  # keeps every function, so they are linked even where nothing reaches them.
  [ "$t" != records ] && srcs+=("$out/vtor_tables.c" "$out/vtor_indexes.c")
  # The tree target includes the runtime's sources itself.
  if ! clang "${cflags[@]}" -I"$out" -I"$rt/cache" -I"$rt/txn" -I"$rt/flashsim" -I"$rt/testkit" -Itests/fuzz \
      "${srcs[@]}" -Wl,--gc-sections -lpthread -o "$dir/fuzz_$t" >"$dir/log" 2>&1; then
    echo "build failed" >"$dir/result"
    return
  fi
  if (cd "$dir" && ./"fuzz_$t" -max_total_time="$seconds" -max_len=4200 -timeout=20 -print_final_stats=0 \
        -artifact_prefix=./ corpus "$root/tests/fuzz/corpus/$t" >log 2>&1); then
    echo "ok ($(grep -c . "$dir/log" || true) log lines)" >"$dir/result"
  else
    echo FAILED >"$dir/result"
  fi
}

# The runs are independent: they go side by side, one per processor.
parallel=${FUZZ_JOBS:-$(nproc)}
runs=()
for page in 0 512; do
  for t in $targets; do
    runs+=("$t $page")
    rm -f "$work/$t-page_$page/result"
    while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
    run_one "$t" "$page" &
  done
done
wait
for r in "${runs[@]}"; do
  read -r t page <<<"$r"
  dir=$work/$t-page_$page
  result=$(cat "$dir/result" 2>/dev/null || echo "no result")
  if [[ $result == ok* ]]; then
    echo "fuzz: $t page $page $result"
  else
    echo "fuzz: $t page $page $result" >&2
    tail -40 "$dir/log" >&2
    failed+=("$t-page_$page")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran ${seconds}s each without a finding"
