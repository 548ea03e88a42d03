#!/usr/bin/env bash
# Sets up the machine, builds every variant and runs every test suite once:
# normal, AddressSanitizer+UBSan, -m32, ThreadSanitizer (framewell) and the fuzz targets.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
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

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
for v in "${variants[@]}"; do
  echo "=== tests: $v"
  if ! ctest --test-dir "build/$v" -j "$cores" --output-on-failure --no-tests=error; then
    echo "TESTS FAILED: $v"; status=1
  fi
done
if [ $status -eq 0 ]; then echo "all test suites passed"; fi
exit $status
