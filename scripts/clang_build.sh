#!/usr/bin/env bash
# Configures and builds the clang build in build-fuzz/: AddressSanitizer and
# UndefinedBehaviorSanitizer everywhere, and libFuzzer's coverage instrumentation in the code
# under test, so that one set of objects makes both the test programs (scripts/test.sh runs
# them) and the fuzz programs (scripts/fuzz.sh). Builds the given targets, or everything.
#
#   scripts/clang_build.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

# clang 16: clang 14, Debian's default, compiles neither lambdas that capture structured
# bindings nor libstdc++ 12's range adaptors. -O1 for the code under test (test code stays at
# -O0): it compiles in about the time -O0 does, runs the test suite in under half the time,
# and the fuzz programs try six to eight times as many inputs in their time. Debug keeps
# NDEBUG undefined, so library assertions stay on.
compiler=clang++-16
# A build directory configured with another compiler is configured afresh: when CMake sees the
# compiler change, it drops every option given here along with its cache.
fresh=()
cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-fuzz/CMakeCache.txt 2>/dev/null || true)
if [[ -n "$cached" && "$cached" != "$(command -v "$compiler")" ]]; then fresh=(--fresh); fi
cmake "${fresh[@]}" -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
  -DCMAKE_CXX_COMPILER="$compiler" -DTESSARO_FUZZ=ON -DTESSARO_BENCH=OFF >/dev/null
targets=()
if (($# > 0)); then targets=(--target "$@"); fi
cmake --build build-fuzz -j"$(nproc)" "${targets[@]}"
