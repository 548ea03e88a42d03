#!/bin/sh
# Fake open: records the call.
here=$(cd "$(dirname "$0")" && pwd)
input=$(od -An -v -tx1 | tr -d ' \n')
line="open	$(pwd)	$input"
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >> "$here/../state/calls.log"
