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
# The parts a schema or a test switches on are compiled as well.
set -euo pipefail
vantorel=$1 runtime=$2 schema=$3 work=$4

rm -rf "$work"
mkdir -p "$work"

# config name | generator options | compilers
# Each compiler sees both write modes and both assertion modes, and every lock
# strategy is compiled once. The whole matrix of configurations is compiled
# from the generated files by the runtime tests (every lock, page mode and
# assertion mode with gcc, clang and, where it applies, Cortex-M4); here only
# "the file compiles on its own" is checked, so no file is compiled twice in
# one configuration family.
configs=(
  "none-byte|--lock none|gcc arm"
  "spin-page-asserts|--lock spin --program-page-size 512 --internal-asserts|gcc arm"
  "pthread-byte-asserts|--lock pthread --internal-asserts|clang"
  "mtx-page|--lock mtx --program-page-size 512|clang"
)
have_arm=0
command -v arm-none-eabi-gcc >/dev/null && have_arm=1

templates=$(cd "$runtime" && find . -mindepth 2 \( -name '*.c' -o -name '*.h' \) | sed 's|^\./||' | sort)
# One line per compile: compiler, configuration, template; run in parallel.
jobs=$work/jobs
: >"$jobs"
for entry in "${configs[@]}"; do
  IFS='|' read -r name options compilers <<<"$entry"
  dir=$work/$name
  mkdir -p "$dir/schema"
  cp "$schema" "$dir/schema/schema.vtor"
  # shellcheck disable=SC2086  # the options are words on purpose
  "$vantorel" "$dir/schema/schema.vtor" --block-count 4096 $options --yes --quiet -o "$dir/out" </dev/null
  # The schema's iterator types, which vtor.h names and only the detail
  # header defines: incomplete stand-ins for detail_context.h.
  grep -o 'vtor_[a-z0-9_]*_iter_t' "$dir/out/vtor.h" | sort -u |
    sed 's/.*/typedef struct &_standalone_ &;/' >"$dir/out/detail_standins.h"
  for cc in $compilers; do
    if [ "$cc" = arm ]; then
      [ "$have_arm" = 1 ] || continue
    else
      command -v "$cc" >/dev/null || { echo "compiler $cc not found" >&2; exit 1; }
    fi
    for t in $templates; do echo "$cc $name $t" >>"$jobs"; done
  done
done

compile_one() {
  local cc=$1 name=$2 t=$3 flags
  flags=(-std=c11 -Wall -Wextra -Werror -fsyntax-only -Dstatic= -DVTOR_WITH_TEST_ENTRY_POINTS=1 -DVTOR_WITH_RANGE_SCAN=1 -I "$work/$name/out" -I "$runtime")
  if [ "$cc" = arm ]; then
    cc=arm-none-eabi-gcc
    flags+=(-mcpu=cortex-m4 -mthumb -Os)
  fi
  "$cc" "${flags[@]}" -x c "$runtime/$t" || { echo "FAILED: $cc ($name) $t" >&2; return 1; }
}
export -f compile_one
export work runtime
status=0
xargs -P "$(nproc)" -L 1 bash -c 'compile_one "$@"' _ <"$jobs" || status=1
echo "$(wc -l <"$jobs") compiles of $(echo "$templates" | wc -w) template files"
exit $status
