#!/usr/bin/env bash
# Sets up the machine, checks the layout rules, builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_layout.sh
jobs=$(nproc)
# A CI run builds from a fresh checkout: compile everything rather than trust a shared cache.
if [[ "${CI:-}" == true ]]; then export CCACHE_DISABLE=1; fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

# One throw-away MariaDB serves the MySQL tests of both builds; it goes when this script ends.
trap 'bash scripts/mariadb.sh stop' EXIT
bash scripts/mariadb.sh start
eval "$(bash scripts/mariadb.sh env)"

ctest --test-dir build -j"$jobs" --output-on-failure

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARO_SANITIZE=ON -DTESSARO_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure

# A short fuzzing pass over every entry point, so that a regression on hostile input shows.
bash scripts/fuzz.sh 20
