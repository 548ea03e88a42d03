#!/usr/bin/env bash
# Sets up the machine, builds the plug-in and its runner (nothing else) and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh main
exec build/normal/tools/pallidex/pallidex_run build/normal/plugins/pallidex/libpallidex.so
