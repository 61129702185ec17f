#!/usr/bin/env bash
# Usage: gen-matrix.sh VANTOREL OUTDIR
# Generates every schema of the repository (tests/fixtures, tests/runtime,
# examples) under every configuration of the matrix: each --lock strategy,
# byte mode and page mode, with and without --internal-asserts. Output goes to
# OUTDIR/<schema>/<config>/. Two such trees compare with `diff -r`; a change
# that must not alter the generated runtime shows up there.
# A schema's "-- options:" line supplies its base options (block size, cache
# size, page size for its page mode); the matrix overrides lock, page mode and
# asserts.
set -euo pipefail
vantorel=$(realpath "$1")
out=$2
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

schemas=$(cd "$root" && ls tests/fixtures/*.vtor examples/*.vtor && find tests/runtime -name '*.vtor' | sort)
for schema in $schemas; do
  name=$(echo "${schema%.vtor}" | tr '/' '_')
  base=$(sed -n 's/^-- options: //p' "$root/$schema" | head -n 1)
  [ -n "$base" ] || base="--block-count 4096"
  page=$(echo "$base" | sed -n 's/.*--program-page-size \([^ ]*\).*/\1/p')
  [ -n "$page" ] || page=512
  # Options of the base line that the matrix does not decide.
  kept=$(echo "$base" | sed -e 's/--lock [^ ]*//' -e 's/--program-page-size [^ ]*//' -e 's/--internal-asserts//')
  for lock in none mtx pthread spin; do
    for pmode in 0 "$page"; do
      for asserts in off on; do
        cfg=lock-$lock.page-$pmode.asserts-$asserts
        opts="$kept --lock $lock"
        [ "$pmode" = 0 ] || opts="$opts --program-page-size $pmode"
        [ "$asserts" = off ] || opts="$opts --internal-asserts"
        rm -rf "$work/s" && mkdir -p "$work/s"
        cp "$root/$schema" "$work/s/schema.vtor"
        dest=$out/$name/$cfg
        rm -rf "$dest"
        # shellcheck disable=SC2086  # the options are words on purpose
        if ! "$vantorel" "$work/s/schema.vtor" $opts --yes --quiet -o "$dest" </dev/null >"$work/log" 2>&1; then
          mkdir -p "$dest"
          cp "$work/log" "$dest/GENERATION-FAILED"
        fi
      done
    done
  done
done
