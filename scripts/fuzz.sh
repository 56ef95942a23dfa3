#!/usr/bin/env bash
# Builds the libFuzzer programs in the clang build (scripts/clang_build.sh, whose objects the
# sanitizer tests share; nothing to do when scripts/test.sh has just built it) and runs each of
# them for SECONDS seconds (default 60), one per core at a time, from its seed corpus in
# fuzz/corpus/<name>/. New inputs stay in build-fuzz/corpus/, never in the repository.
# Fails when any program reports a finding; the input that caused it is kept in
# build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
jobs=$(nproc)

bash scripts/setup.sh
bash scripts/clang_build.sh fuzzers

mkdir -p build-fuzz/corpus build-fuzz/artifacts build-fuzz/logs
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local program=$1 seconds=$2
  local name
  name=$(basename "$program")
  local corpora=("build-fuzz/corpus/$name")
  mkdir -p "${corpora[0]}"
  if [[ -d "fuzz/corpus/$name" ]]; then corpora+=("fuzz/corpus/$name"); fi
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-" \
    "${corpora[@]}" >"build-fuzz/logs/$name.log" 2>&1
}
export -f run_one

mapfile -t programs < <(find build-fuzz/bin -maxdepth 1 -name 'fuzz_*' -type f -perm -u+x | sort)
if ((${#programs[@]} == 0)); then
  echo "fuzz: no fuzz programs were built" >&2
  exit 1
fi

status=0
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds" || status=$?

for program in "${programs[@]}"; do
  name=$(basename "$program")
  log="build-fuzz/logs/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |fuzz property broken|foreign exception|deadly signal|ERROR: libFuzzer' "$log"; then
    echo "fuzz: $name: FINDING after ${runs:-?} runs; log $log"
    tail -40 "$log"
    status=1
  else
    echo "fuzz: $name: ${runs:-?} runs, no finding"
  fi
done
exit "$status"
