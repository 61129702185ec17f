#!/usr/bin/env bash
# The first error a firmware developer sees when a lock strategy cannot work
# on the target is the runtime's own, naming the strategy and the options that
# do work: C11 or POSIX threads on a bare-metal C library (arm-none-eabi), and
# a compiler the atomics are not written for (simulated by undefining the
# GCC macros). The strategies without an OS dependency compile for Cortex-M.
#   check-lock-errors.sh VANTOREL SCHEMA WORKDIR
set -u
gen=$1 schema=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cp "$schema" "$work/schema.vtor"
printf '#include "vtor.h"\nint app_entry(void);\nint app_entry(void) { return (int)sizeof(vtor_db_t) > 0; }\n' >"$work/app.c"
fail=0
arm=0
command -v arm-none-eabi-gcc >/dev/null && arm=1
for lock in mtx pthread spin none; do
  out=$work/$lock
  "$gen" "$work/schema.vtor" --block-count 256 --lock "$lock" --yes --quiet -o "$out" || { echo "generation failed: $lock"; fail=1; continue; }
  if [ $arm = 1 ]; then
    first=$(cd "$out" && arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -std=c11 -Wall -Wextra -Werror -I. -c ../app.c -o /dev/null 2>&1 | grep -m1 'error')
    case $lock in
      mtx | pthread)
        if ! printf '%s' "$first" | grep -q -- "--lock $lock needs .*--lock spin or --lock none"; then
          echo "--lock $lock on Cortex-M: first error is not the runtime's own: $first"
          fail=1
        fi ;;
      *)
        if [ -n "$first" ]; then
          echo "--lock $lock on Cortex-M does not compile: $first"
          fail=1
        fi ;;
    esac
  fi
  other=$(cd "$out" && gcc -std=c11 -U__GNUC__ -U__clang__ -E -I. ../app.c -o /dev/null 2>&1 | grep -m1 'error')
  if ! printf '%s' "$other" | grep -q "need GCC, Clang or MSVC"; then
    echo "--lock $lock with another compiler: first error is not the refusal: $other"
    fail=1
  fi
done
[ $fail = 0 ] && echo "lock errors: all as expected"
exit $fail
