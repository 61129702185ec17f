#!/usr/bin/env bash
# Usage: check-readme-using-it.sh VANTOREL README SCHEMA WORKDIR
# Runs the generator command of the README's "Using it" section as written
# there (this build's generator standing for build-release/vantorel) on a
# copy of SCHEMA named app.vtor, and checks what the section says it writes:
# each file it names in gen/, and app.vtor.lock beside the schema.
set -euo pipefail
vantorel=$1 readme=$2 schema=$3 work=$4

section=$(sed -n '/^## Using it$/,/^## /p' "$readme")
command=$(grep -m 1 '^    build-release/vantorel ' <<<"$section" | sed 's/^    //') ||
  { echo "FAILED: no generator command in the README's \"Using it\"" >&2; exit 1; }
# The files named between the command and "into `gen`".
files=$(sed -n '/^    build-release\/vantorel /,/into `gen`/p' <<<"$section" | grep -o 'vtor[a-z_]*\.[ch]' | sort -u)
[ "$(wc -l <<<"$files")" = 10 ] || { echo "FAILED: the README names these files: $files" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cp "$schema" "$work/app.vtor"
read -ra words <<<"$command"
[ "${words[1]}" = app.vtor ] || { echo "FAILED: unexpected command: $command" >&2; exit 1; }
echo "running: $command"
(cd "$work" && "$vantorel" "${words[@]:1}" </dev/null)

status=0
for f in $files; do
  [ -f "$work/gen/$f" ] || { echo "FAILED: $f was not written into gen" >&2; status=1; }
done
[ "$(find "$work/gen" -type f | wc -l)" = 10 ] || { echo "FAILED: gen holds other files too" >&2; status=1; }
[ -s "$work/app.vtor.lock" ] || { echo "FAILED: no app.vtor.lock beside the schema" >&2; status=1; }
exit $status
