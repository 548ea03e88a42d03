#!/bin/sh
# Fake codesign: records the call; a bundle counts as validly signed when its
# signature file says "signed".
here=$(cd "$(dirname "$0")" && pwd)
input=$(od -An -v -tx1 | tr -d ' \n')
line="codesign	$(pwd)	$input"
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >> "$here/../state/calls.log"

[ "$1" = "--verify" ] && [ "$2" = "--deep" ] && [ "$3" = "--strict" ] && [ $# -eq 4 ] || exit 2
if [ "$(cat "$4/Contents/_CodeSignature/CodeResources" 2>/dev/null)" != "signed" ]; then
  echo "$4: invalid signature" >&2
  exit 1
fi
