#!/usr/bin/env bash
# Sets up the machine, builds the project and runs the main job: the date-window self-test
# on a sample request (pass your own request as arguments).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if (($# == 0)); then
  set -- 近7天 环比
fi
build/bin/datefence "$@"
