#!/usr/bin/env bash
# Sets up the machine, checks the layout rules and runs the whole test suite in two builds: the
# plain GCC build in build/ (with the benchmarks, so that they keep compiling), and the clang
# build in build-fuzz/ with AddressSanitizer and UndefinedBehaviorSanitizer, whose objects
# also make the libFuzzer programs of the short fuzzing pass at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_layout.sh
jobs=$(nproc)
plain=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# A CI run builds from a fresh checkout: compile everything rather than trust a shared cache.
# Its plain build is thrown away, so line tables are all the debug information it needs; they
# compile the optimised code about a fifth faster than full debug information.
if [[ "${CI:-}" == true ]]; then
  export CCACHE_DISABLE=1
  plain+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
fi

cmake -S . -B build -G Ninja "${plain[@]}" >/dev/null
cmake --build build -j"$jobs"

# One throw-away MariaDB serves the MySQL tests of both builds; it goes when this script ends.
trap 'bash scripts/mariadb.sh stop' EXIT
bash scripts/mariadb.sh start
eval "$(bash scripts/mariadb.sh env)"

ctest --test-dir build -j"$jobs" --output-on-failure

bash scripts/clang_build.sh
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-fuzz -j"$jobs" --output-on-failure

# A short fuzzing pass over every entry point, so that a regression on hostile input shows;
# its programs are already built.
bash scripts/fuzz.sh 20
