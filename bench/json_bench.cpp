// Reading JSON texts: one record of many keys, the shape whose reading time grew as the square
// of its keys, up to a 4 MiB upload reply; and a list of small records of the same size, the
// usual shape, for comparison.
//
// Usage: bench_json [Google Benchmark flags]

#include "tessaro/common/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

// {"k0":0,"k1":1,...}
std::string wide_record(std::int64_t keys) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// [{"k":0},{"k":1},...]
std::string list_of_records(std::int64_t records) {
  std::string text = "[";
  for (std::int64_t i = 0; i < records; ++i) {
    if (i) text += ',';
    text += "{\"k\":" + std::to_string(i) + "}";
  }
  return text + "]";
}

void BM_ReadWideRecord(benchmark::State& state) {
  const std::string text = wide_record(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tessaro::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadWideRecord)
    ->ArgName("keys")
    ->Arg(10'000)
    ->Arg(40'000)
    ->Arg(400'000)
    ->Unit(benchmark::kMillisecond);

void BM_ReadListOfRecords(benchmark::State& state) {
  const std::string text = list_of_records(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tessaro::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadListOfRecords)->ArgName("records")->Arg(400'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
