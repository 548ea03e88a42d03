#!/usr/bin/env bash
# scripts/build.sh PRESET [JOBS]: configures and builds with the CMake presets of that name
# (normal, asan, m32, tsan, fuzz into build/PRESET; main builds only the main job in build/normal).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-normal}
jobs=${2:-$(nproc)}
configure=$preset
[ "$preset" = main ] && configure=normal
cmake --preset "$configure" >"build-$preset.log" 2>&1 \
  || { cat "build-$preset.log"; exit 1; }
cmake --build --preset "$preset" -j "$jobs" >>"build-$preset.log" 2>&1 \
  || { tail -n 80 "build-$preset.log"; echo "build $preset failed (full log: build-$preset.log)"; exit 1; }
echo "built $preset"
