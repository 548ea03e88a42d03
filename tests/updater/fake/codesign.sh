#!/bin/sh
# Fake codesign: records the call. A bundle is validly signed by <developer> when
# its signature file says "signed <developer>"; its designated requirement names
# that developer. "-d -r- <bundle>" prints it, "--verify --deep --strict [-R
# =<requirement>] <bundle>" checks the signature and the requirement.
here=$(cd "$(dirname "$0")" && pwd)
input=$(od -An -v -tx1 | tr -d ' \n')
line="codesign	$(pwd)	$input"
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >> "$here/../state/calls.log"

developer() {
  signature=$(cat "$1/Contents/_CodeSignature/CodeResources" 2>/dev/null)
  case "$signature" in
    "signed "?*) printf '%s' "${signature#signed }" ;;
    *) return 1 ;;
  esac
}
requirement() {
  printf 'identifier "com.halvex.video" and anchor apple generic and certificate leaf[subject.OU] = "%s"' "$1"
}

case "$1" in
  -d)
    [ "$2" = "-r-" ] && [ $# -eq 3 ] || exit 2
    who=$(developer "$3") || { echo "$3: code object is not signed at all" >&2; exit 1; }
    printf 'designated => %s\n' "$(requirement "$who")"
    ;;
  --verify)
    [ "$2" = "--deep" ] && [ "$3" = "--strict" ] || exit 2
    if [ $# -eq 4 ]; then
      bundle=$4
    elif [ $# -eq 6 ] && [ "$4" = "-R" ]; then
      bundle=$6
      wanted=$5
    else
      exit 2
    fi
    who=$(developer "$bundle") || { echo "$bundle: invalid signature" >&2; exit 1; }
    if [ -n "${wanted+set}" ] && [ "$wanted" != "=$(requirement "$who")" ]; then
      echo "$bundle: failed to satisfy specified code requirement(s)" >&2
      exit 3
    fi
    ;;
  *)
    exit 2
    ;;
esac
