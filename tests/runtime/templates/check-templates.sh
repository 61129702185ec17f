#!/usr/bin/env bash
# Usage: check-templates.sh VANTOREL RUNTIME_DIR SCHEMA WORKDIR
# Compiles every runtime template file under RUNTIME_DIR on its own, as C11
# with -Wall -Wextra -Werror, with gcc, clang and (if installed)
# arm-none-eabi-gcc for a Cortex-M4. A template's prelude (the lines before
# "/* VTOR_TEMPLATE_BODY */") includes what it needs: the headers generated
# from SCHEMA (a few configurations: every lock strategy, both page modes,
# internal asserts on and off), the part before it in the same output file
# (which includes the one before it, and so on), and hole_defaults.h, which
# fills the holes. "static" is defined away: a part leaves static functions
# for the parts after it and calls some that later parts define, which only
# the whole generated file (compiled by the runtime tests) brings together.
set -euo pipefail
vantorel=$1 runtime=$2 schema=$3 work=$4

rm -rf "$work"
mkdir -p "$work"

# config name | generator options | compilers
configs=(
  "none-byte|--lock none|gcc clang arm"
  "spin-page-asserts|--lock spin --program-page-size 512 --internal-asserts|gcc clang arm"
  "pthread-byte-asserts|--lock pthread --internal-asserts|gcc clang"
  "mtx-page|--lock mtx --program-page-size 512|gcc clang"
)
have_arm=0
command -v arm-none-eabi-gcc >/dev/null && have_arm=1

templates=$(cd "$runtime" && find . -mindepth 2 \( -name '*.c' -o -name '*.h' \) | sed 's|^\./||' | sort)
status=0
count=0
for entry in "${configs[@]}"; do
  IFS='|' read -r name options compilers <<<"$entry"
  dir=$work/$name
  mkdir -p "$dir/schema"
  cp "$schema" "$dir/schema/schema.vtor"
  # shellcheck disable=SC2086  # the options are words on purpose
  "$vantorel" "$dir/schema/schema.vtor" --block-count 4096 $options --yes --quiet -o "$dir/out" </dev/null
  for cc in $compilers; do
    flags=(-std=c11 -Wall -Wextra -Werror -fsyntax-only -Dstatic= -I "$dir/out" -I "$runtime")
    case "$cc" in
      arm)
        [ "$have_arm" = 1 ] || continue
        cc=arm-none-eabi-gcc
        flags+=(-mcpu=cortex-m4 -mthumb -Os) ;;
      *) command -v "$cc" >/dev/null || { echo "compiler $cc not found" >&2; exit 1; } ;;
    esac
    for t in $templates; do
      count=$((count + 1))
      if ! "$cc" "${flags[@]}" -x c "$runtime/$t"; then
        echo "FAILED: $cc ($name) $t" >&2
        status=1
      fi
    done
  done
done
echo "$count compiles of $(echo "$templates" | wc -w) template files"
exit $status
