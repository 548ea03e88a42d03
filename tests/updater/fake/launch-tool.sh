#!/bin/sh
# Waits (a bounded while) for "<file>.go", then writes whether it had to stop
# waiting, its arguments and its standard input to <file>, its first argument.
out=$1
shift
i=0
while [ ! -e "$out.go" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
{
  if [ -e "$out.go" ]; then echo "released"; else echo "gave up"; fi
  printf 'argc=%s\n' "$#"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'stdin='
  cat
} > "$out.tmp" && mv "$out.tmp" "$out"
