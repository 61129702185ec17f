#!/usr/bin/env bash
# Runs the runtime's C tests listed in tests/runtime/bigendian/tests.list on a
# big-endian target: each test's runtime is generated with the host's
# vantorel, cross-compiled for s390x and run under qemu-user. Then a device
# image written on this (little-endian) host must open on the big-endian one,
# and the other way round (tests/runtime/bigendian/image_interop_test.c).
#
#   scripts/test-bigendian.sh [BUILD_DIR]     (default build-test-release)
#
# The tests run side by side, one per processor. BUILD_DIR must hold a built
# vantorel. Environment: BE_CC (cross compiler,
# default s390x-linux-gnu-gcc), BE_RUN (runner, default
# "qemu-s390x -L /usr/s390x-linux-gnu"), HOST_CC (default gcc).
#
# Tests marked "sqlite" in the list check against SQLite: they link the s390x
# SQLite library that scripts/install-deps.sh unpacks from Debian's
# libsqlite3-0:s390x (BE_SQLITE_LIB, default
# /usr/local/lib/s390x-linux-gnu/libsqlite3.so.0) and the host's sqlite3.h
# (BE_SQLITE_HEADER, default /usr/include/sqlite3.h; the header is the same
# for every architecture), and find the library at run time through its
# path recorded in the test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test-release}
gen=$build/vantorel
if [ ! -x "$gen" ]; then
  echo "test-bigendian: no vantorel in $build (build it first)" >&2
  exit 1
fi
be_cc=${BE_CC:-s390x-linux-gnu-gcc}
read -r -a be_run <<<"${BE_RUN:-qemu-s390x -L /usr/s390x-linux-gnu}"
host_cc=${HOST_CC:-gcc}
be_sqlite_lib=${BE_SQLITE_LIB:-/usr/local/lib/s390x-linux-gnu/libsqlite3.so.0}
be_sqlite_header=${BE_SQLITE_HEADER:-/usr/include/sqlite3.h}
rt=tests/runtime
work=$build/bigendian
rm -rf "$work"
mkdir -p "$work"
# Sections let a test link only the parts of the runtime it reaches (the
# repair pass calls table and index functions a lower layer's test lacks).
# No debug information: a failing test names its file and line itself, and
# without it the compiles (most of this step) take a fifth less CPU.
cflags=(-std=c11 -Wall -Wextra -Werror -O1 -ffunction-sections -fdata-sections -DVTOR_WITH_TEST_ENTRY_POINTS=1)
support=("$rt/flashsim/flashsim.c" "$rt/flashsim/flashsim_sweep.c" "$rt/testkit/testkit.c")

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }

# generate NAME SCHEMA OPTIONS: the runtime of one test in $work/NAME/out.
generate() {
  local dir=$work/$1
  mkdir -p "$dir/schema"
  cp "$rt/$2" "$dir/schema/"
  # shellcheck disable=SC2086
  "$gen" "$dir/schema/$(basename "$2")" $3 --yes --quiet -o "$dir/out"
}

# compile CC OUTPUT NAME SOURCES GENERATED [EXTRA...]
compile() {
  local cc=$1 out=$2 dir=$work/$3 srcs=() incs=() s
  for s in $4; do
    srcs+=("$rt/$s")
    incs+=("-I$rt/$(dirname "$s")")
  done
  for s in $5; do srcs+=("$dir/out/$s"); done
  shift 5
  "$cc" "${cflags[@]}" "-I$dir/out" "${incs[@]}" "-I$rt/flashsim" "-I$rt/testkit" "-I$rt/cache" \
    "${srcs[@]}" "${support[@]}" "$@" -Wl,--gc-sections -lpthread -o "$out"
}

# The s390x SQLite of the tests marked "sqlite": the host's header alone on
# the include path (never the host's other headers), the s390x library by its
# path, which the test keeps as its run path.
sqlite_args=()
if [ -e "$be_sqlite_lib" ] && [ -e "$be_sqlite_header" ]; then
  mkdir -p "$work/sqlite-include"
  ln -s "$be_sqlite_header" "$work/sqlite-include/sqlite3.h"
  sqlite_args=(-isystem "$work/sqlite-include" "$be_sqlite_lib" "-Wl,-rpath,$(dirname "$be_sqlite_lib")" -lm)
fi

# run_line NAME SCHEMA OPTIONS SOURCES GENERATED NEEDS: one test of the list,
# its verdict in $work/NAME/verdict.
run_line() {
  local name=$1 dir=$work/$1 extra=()
  mkdir -p "$dir"
  if [ "$6" = sqlite ]; then
    if ((${#sqlite_args[@]} == 0)); then
      echo "test-bigendian: no s390x SQLite ($be_sqlite_lib, $be_sqlite_header);" \
        "scripts/install-deps.sh unpacks it from libsqlite3-0:s390x" >&2
      echo failed >"$dir/verdict"
      return
    fi
    extra=("${sqlite_args[@]}")
  elif [ -n "$6" ]; then
    echo "test-bigendian: $name needs \"$6\", which this script does not know" >&2
    echo failed >"$dir/verdict"
    return
  fi
  if generate "$name" "$2" "$3" && compile "$be_cc" "$dir/test" "$name" "$4" "$5" "${extra[@]}" &&
     (cd "$dir" && "${be_run[@]}" ./test >log 2>&1); then
    echo ok >"$dir/verdict"
  else
    echo failed >"$dir/verdict"
  fi
}

# run_interop PAGE: a device image crosses hosts in both directions.
run_interop() {
  local page=$1 name=image_interop_page_$1 dir=$work/image_interop_page_$1
  mkdir -p "$dir"
  if generate "$name" bigendian/cache.vtor "--block-count 256 --block-size 4096 --cache-size 16384 --program-page-size $page" &&
     compile "$be_cc" "$dir/be" "$name" bigendian/image_interop_test.c vtor_records.c &&
     compile "$host_cc" "$dir/host" "$name" bigendian/image_interop_test.c vtor_records.c &&
     (cd "$dir" && ./host write host.img >log 2>&1 && "${be_run[@]}" ./be check host.img >>log 2>&1 &&
        "${be_run[@]}" ./be write be.img >>log 2>&1 && ./host check be.img >>log 2>&1 && cmp host.img be.img >>log 2>&1); then
    echo ok >"$dir/verdict"
  else
    echo failed >"$dir/verdict"
  fi
}

# The tests run side by side, as many at a time as there are processors.
slots=$(nproc)
names=()
wait_for_slot() {
  while (($(jobs -rp | wc -l) >= slots)); do
    wait -n || true
  done
}
while IFS='|' read -r name schema options sources gens needs; do
  name=$(trim "$name")
  [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
  schema=$(trim "$schema"); options=$(trim "$options"); sources=$(trim "$sources"); gens=$(trim "$gens")
  needs=$(trim "$needs")
  names+=("$name")
  wait_for_slot
  run_line "$name" "$schema" "$options" "$sources" "$gens" "$needs" >"$work/$name.out" 2>&1 &
done <"$rt/bigendian/tests.list"
for page in 0 512; do
  names+=("image_interop_page_$page")
  wait_for_slot
  run_interop "$page" >"$work/image_interop_page_$page.out" 2>&1 &
done
wait

failed=()
ran=0
for name in "${names[@]}"; do
  ran=$((ran + 1))
  if [ "$(cat "$work/$name/verdict" 2>/dev/null)" = ok ]; then
    echo "big-endian: $name ok"
  else
    echo "big-endian: $name FAILED" >&2
    cat "$work/$name.out" >&2
    [ -f "$work/$name/log" ] && tail -20 "$work/$name/log" >&2
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "big-endian: ${#failed[@]} of $ran failed: ${failed[*]}" >&2
  exit 1
fi
echo "big-endian: all $ran passed"
