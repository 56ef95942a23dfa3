#!/usr/bin/env bash
# Sets up the machine, builds the project and runs the main job: the planning command on a
# sample request, printing the model contract the agent reads (pass your own request as
# arguments; they are joined into one request).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if (($# == 0)); then
  set -- 上个月各店铺的销售额
fi
# After "--", a request that begins with "-" stays the request.
build/bin/tessaro query plan -- "$*"
