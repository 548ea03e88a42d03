#!/usr/bin/env bash
# Sets up the machine, checks the format, builds every variant and runs every test suite once through
# the CMake presets: normal (with a smoke run of every benchmark), AddressSanitizer+UBSan, -m32,
# ThreadSanitizer (framewell) and the fuzz targets. Each variant alone is
# `cmake --workflow --preset VARIANT`.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
bash scripts/check-format.sh || exit 1
mkdir -p build
variants=(normal asan m32 tsan fuzz)
cores=$(nproc)

# Build the variants side by side; each gets all cores, the scheduler shares them.
pids=()
for v in "${variants[@]}"; do
  bash scripts/build.sh "$v" "$cores" & pids+=($!)
done
fail=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "BUILD FAILED: ${variants[$i]}"; fail=1; }
done
[ $fail -eq 0 ] || exit 1

status=0
for v in "${variants[@]}"; do
  echo "=== tests: $v"
  if ! ctest --preset "$v" -j "$cores"; then
    echo "TESTS FAILED: $v"; status=1
  fi
done
if [ $status -eq 0 ]; then echo "all test suites passed"; fi
exit $status
