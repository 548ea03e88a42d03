#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format (the root .clang-format) makes
# of it, naming the files and the command that formats them.
set -uo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "FORMAT: ${#bad[@]} file(s) are not formatted:"
  printf '  %s\n' "${bad[@]}"
  echo "Fix with: clang-format -i ${bad[*]}"
  exit 1
fi
echo "format: ${#files[@]} files clean"
