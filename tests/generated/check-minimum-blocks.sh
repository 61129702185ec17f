#!/usr/bin/env bash
# Usage: check-minimum-blocks.sh VANTOREL SCHEMA TEST_SOURCE WORKDIR CC [GENERATOR OPTION...]
# The generator refuses a --block-count too small to store a row in every
# table and names the smallest one that works. This finds that count (from a
# run at one block), checks that one block less is refused with the same
# count, generates at exactly that count, and builds and runs TEST_SOURCE
# (which includes tests/generated/minimum/minimum_rows.h) against the
# generated runtime on the simulated device.
set -euo pipefail
vantorel=$1 schema=$2 source=$3 work=$4 cc=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)
runtime_tests=$here/../runtime

rm -rf "$work"
mkdir -p "$work"
cp "$schema" "$work/schema.vtor"

# Prints the generator's error text and succeeds only when it refused.
refused() {
  if "$vantorel" "$work/schema.vtor" --block-count "$1" "${@:2}" --yes --quiet -o "$work/refused" \
       </dev/null >/dev/null 2>"$work/err"; then
    echo "FAILED: --block-count $1 was accepted" >&2
    return 1
  fi
  cat "$work/err"
}

err=$(refused 1 "$@")
minimum=$(sed -n 's/.*Raise --block-count to at least \([0-9][0-9]*\)\.$/\1/p' <<<"$err")
[ -n "$minimum" ] || { echo "FAILED: no smallest block count in: $err" >&2; exit 1; }
echo "smallest --block-count: $minimum"
below=$(refused $((minimum - 1)) "$@")
grep -q "Raise --block-count to at least $minimum\.$" <<<"$below" ||
  { echo "FAILED: $((minimum - 1)) blocks refused without naming $minimum: $below" >&2; exit 1; }
[ ! -e "$work/refused" ] || { echo "FAILED: a refused run wrote files" >&2; exit 1; }

"$vantorel" "$work/schema.vtor" --block-count "$minimum" "$@" --yes --quiet -o "$work/out" </dev/null
# Plain -O0 keeps the compile short; the sanitized runtime tests cover the rest.
"$cc" -std=c11 -O0 -Wall -Wextra -Werror -I "$work/out" -I "$here/minimum" -I "$runtime_tests/flashsim" \
  -I "$runtime_tests/testkit" "$source" "$work"/out/vtor_*.c "$runtime_tests/flashsim/flashsim.c" \
  "$runtime_tests/testkit/testkit.c" -lpthread -o "$work/rows"
"$work/rows"
