#!/usr/bin/env bash
# Usage: check-fixture.sh VANTOREL SCHEMA WORKDIR "COMPILERS" FILE...
# (FILE is a generated source, or the unit "headers" that this script puts
# together)
# Generates code for one schema fixture (in a scratch copy, so no lock file
# lands in the source tree) and compiles each listed file with each compiler.
# A fixture may carry its generator options on a line "-- options: ...";
# without one it gets --block-count 4096.
set -euo pipefail
vantorel=$1 schema=$2 work=$3 compilers=$4
shift 4

rm -rf "$work"
mkdir -p "$work"
cp "$schema" "$work/schema.vtor"
options=$(sed -n 's/^-- options: //p' "$schema" | head -n 1)
[ -n "$options" ] || options="--block-count 4096"

# shellcheck disable=SC2086  # the options are words on purpose
"$vantorel" "$work/schema.vtor" $options --yes --quiet -o "$work/out" </dev/null

for f in vtor_config.h vtor_internal_types.h vtor.h vtor_internal.h vtor_records.c vtor_block.c \
         vtor_runtime.c vtor_tables.c vtor_indexes.c vtor_queries.c; do
  [ -f "$work/out/$f" ] || { echo "missing generated file $f" >&2; exit 1; }
done
printf '#include "vtor.h"\n#include "vtor_internal.h"\n' >"$work/out/headers.c"

status=0
[ $# -gt 0 ] || exit 0
# Every compiler in strict C11; the first one also in a GNU mode, the kind
# compilers default to, where names such as linux and unix are macros (gnu17
# predefines the same names as gnu11, so one GNU mode is enough).
first=1
for cc in $compilers; do
  command -v "$cc" >/dev/null || { echo "compiler $cc not found" >&2; exit 1; }
  modes="c11"
  [ $first = 1 ] && modes="c11 gnu11"
  first=0
  for mode in $modes; do
    for f in "$@"; do
      src=$f
      case "$f" in headers) src=$f.c ;; esac
      if ! "$cc" -std=$mode -Wall -Wextra -Werror -Wpedantic -Wshadow -Wconversion -Wsign-conversion -I "$work/out" -c "$work/out/$src" \
          -o "$work/$cc-$mode-${src%.c}.o"; then
        echo "FAILED: $cc -std=$mode $src ($(basename "$schema"))" >&2
        status=1
      fi
    done
  done
done

# A C++ caller includes the public header and links against the C objects of
# the first compiler (every generated source must be in the list for this).
if [ $status = 0 ] && [ "$#" -ge 7 ] && command -v g++ >/dev/null; then
  first_cc=${compilers%% *}
  printf '%s\n' '#include "vtor.h"' 'int main() { static vtor_db_t db; return vtor_free_blocks(&db) == 0 ? 0 : 1; }' \
    >"$work/cpp_caller.cpp"
  objs=()
  for f in "$@"; do [ "$f" = headers ] || objs+=("$work/$first_cc-c11-${f%.c}.o"); done
  if ! g++ -std=c++17 -Wall -Wextra -Werror -I "$work/out" "$work/cpp_caller.cpp" "${objs[@]}" -o "$work/cpp_caller" ||
     ! "$work/cpp_caller"; then
    echo "FAILED: a C++ caller of vtor.h ($(basename "$schema"))" >&2
    status=1
  fi
fi
exit $status
