#!/bin/sh
# Compiles one generated C file as C11 with -Wall -Wextra -Werror and the
# stricter warnings many firmware builds turn on, under every
# compiler given that is installed. Usage: compile-generated.sh OUTDIR FILE CC...
set -eu
out=$1
file=$2
shift 2
ran=0
for cc in "$@"; do
  # gcc needs its optimiser for the warnings that follow data flow
  # (uninitialised values); clang gives every warning from its front end,
  # the same at any level, and at -O1 it takes ten times the CPU over
  # vtor_runtime.c (10 s against 1), so it compiles unoptimised.
  case $cc in
    arm-none-eabi-gcc) flags="-mcpu=cortex-m4 -mthumb -Os" ;;
    clang*) flags="-O0" ;;
    *) flags="-O1" ;;
  esac
  if ! command -v "$cc" >/dev/null 2>&1; then
    echo "skip $cc: not installed"
    continue
  fi
  echo "$cc $flags"
  # shellcheck disable=SC2086
  "$cc" -std=c11 -Wall -Wextra -Werror -Wpedantic -Wshadow -Wconversion -Wsign-conversion $flags -I "$out" -c "$out/$file" -o "$out/${file%.c}.$cc.o"
  ran=1
done
[ "$ran" = 1 ]
