#!/usr/bin/env bash
# scripts/build.sh VARIANT [JOBS]: configures and builds build/VARIANT from the CMake preset of that
# name (normal, asan, m32, tsan, fuzz; see CMakePresets.json).
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-normal}
jobs=${2:-$(nproc)}
cmake --preset "$variant" >"build-$variant.log" 2>&1 \
  || { cat "build-$variant.log"; exit 1; }
cmake --build "build/$variant" -j "$jobs" >>"build-$variant.log" 2>&1 \
  || { tail -n 80 "build-$variant.log"; echo "build $variant failed (full log: build-$variant.log)"; exit 1; }
echo "built $variant"
