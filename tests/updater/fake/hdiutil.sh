#!/bin/sh
# Fake hdiutil: records each call; "attach" unpacks the image (a tar file) at the
# mount point, and fails when the image is not one; "detach" empties the mount point.
here=$(cd "$(dirname "$0")" && pwd)
state="$here/../state"
input=$(od -An -v -tx1 | tr -d ' \n')
line="hdiutil	$(pwd)	$input"
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >> "$state/calls.log"

case "$1" in
  attach)
    [ "$3" = "-mountpoint" ] && [ -d "$4" ] || exit 2
    # The window test holds the update here until it has seen the window, at most the number of
    # pauses the hold file names.
    if [ -e "$state/hold-attach" ]; then
      i=0
      pauses=$(cat "$state/hold-attach")
      while [ ! -e "$state/release-attach" ] && [ $i -lt "${pauses:-600}" ]; do sleep 0.05; i=$((i + 1)); done
    fi
    tar -xpf "$2" -C "$4" 2>/dev/null || exit 1
    printf '/dev/disk9s1\tApple_HFS\t%s\n' "$4"
    ;;
  detach)
    [ -d "$2" ] || exit 1
    chmod -R u+rwx "$2" && find "$2" -mindepth 1 -delete
    ;;
  *)
    exit 2
    ;;
esac
