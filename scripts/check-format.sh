#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format (the root .clang-format) makes
# of it, naming the files and the command that formats them. clang-format runs over many files a call,
# a few calls side by side.
set -uo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "FORMAT: clang-format is not installed (bash scripts/setup.sh)"; exit 1; }
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
jobs=$(nproc)
# Each differing spot is reported as "FILE:LINE:COL: error: code should be clang-formatted".
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$jobs" clang-format --dry-run -Werror 2>&1 >/dev/null)
status=$?
mapfile -t bad < <(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  echo "FORMAT: ${#bad[@]} file(s) are not formatted:"
  printf '  %s\n' "${bad[@]}"
  echo "Fix with: clang-format -i ${bad[*]}"
  exit 1
fi
if [ $status -ne 0 ]; then
  # clang-format failed without naming a file to format (a bad .clang-format, an unreadable file).
  printf '%s\n' "$report"
  echo "FORMAT: clang-format failed (status $status)"
  exit 1
fi
echo "format: ${#files[@]} files clean"
