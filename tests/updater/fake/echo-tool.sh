#!/bin/sh
# Prints its working folder, its arguments one a line, then its standard input.
printf 'cwd=%s\n' "$(pwd)"
printf 'argc=%s\n' "$#"
for a in "$@"; do printf 'arg=%s\n' "$a"; done
printf 'stdin='
cat
