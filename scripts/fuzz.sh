#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, clang) against runtimes generated in byte and
# program-page mode, and runs each for a bounded time from the seed corpus in
# tests/fuzz/corpus/<target>. New inputs go to a scratch corpus in the build
# directory; a crash, leak or time-out fails the run and leaves the input as
# <build>/fuzz/<target>-page_<P>/crash-* (replay: ./<binary> <crash file>).
#
#   scripts/fuzz.sh [BUILD_DIR]        (default build-test-plain)
#
# FUZZ_SECONDS sets the time per target and mode (default 5); FUZZ_TARGETS
# picks targets (default "records cache ring").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-test-plain}
gen=$build/vantorel
if [ ! -x "$gen" ]; then
  echo "fuzz: no vantorel in $build (build it first)" >&2
  exit 1
fi
seconds=${FUZZ_SECONDS:-5}
targets=${FUZZ_TARGETS:-records cache ring}
rt=tests/runtime
work=$build/fuzz
mkdir -p "$work"
cflags=(-std=c11 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
failed=()
for page in 0 512; do
  out=$work/gen-page_$page
  rm -rf "$out"
  mkdir -p "$out/schema"
  cp "$rt/bigendian/cache.vtor" "$out/schema/"
  "$gen" "$out/schema/cache.vtor" --block-count 256 --block-size 4096 --cache-size 16384 \
    --program-page-size "$page" --yes --quiet -o "$out/out"
  for t in $targets; do
    dir=$work/$t-page_$page
    mkdir -p "$dir/corpus"
    srcs=("tests/fuzz/fuzz_$t.c" "$out/out/vtor_records.c")
    [ "$t" != records ] && srcs+=("$rt/flashsim/flashsim.c" "$rt/flashsim/flashsim_sweep.c" "$rt/testkit/testkit.c")
    clang "${cflags[@]}" -I"$out/out" -I"$rt/cache" -I"$rt/flashsim" -I"$rt/testkit" -Itests/fuzz "${srcs[@]}" \
      -lpthread -o "$dir/fuzz_$t"
    if (cd "$dir" && ./"fuzz_$t" -max_total_time="$seconds" -max_len=4200 -timeout=20 -print_final_stats=0 \
          -artifact_prefix=./ corpus "$root/tests/fuzz/corpus/$t" >log 2>&1); then
      echo "fuzz: $t page $page ok ($(grep -c . "$dir/log" || true) log lines)"
    else
      echo "fuzz: $t page $page FAILED" >&2
      tail -40 "$dir/log" >&2
      failed+=("$t-page_$page")
    fi
  done
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran ${seconds}s each without a finding"
