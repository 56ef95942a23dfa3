// Parsing Google Trends result files into their collection document, from the result file on
// disk: a typical result, tables at the bound on cells in three shapes (square, one column,
// one row), and a small file whose rows each name their own key, which is refused.
//
// Usage: bench_harvestreader [Google Benchmark flags]

#include "tessaro/google_trends/harvestreader/harvestreader.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using tessaro::harvestreader::GoogleTrendsCollectionParser;
using tessaro::host::CollectionParseError;
using tessaro::host::CollectionSubmission;

// A job directory whose result.json holds `rows` rows of `columns` numbers each; with
// `own_key`, each row holds instead one key of its own.
fs::path write_result(std::int64_t rows, std::int64_t columns, bool own_key) {
  const fs::path dir = fs::temp_directory_path() /
                       ("bench-harvestreader-" + std::to_string(::getpid()) + "-" + std::to_string(rows) +
                        "x" + std::to_string(columns) + (own_key ? "-own" : ""));
  fs::create_directories(dir);
  std::ofstream out(dir / "result.json", std::ios::binary);
  out << R"({"job_id": "gt-1", "scenario": "interest_over_time", "geo": "US", "params": {}, "data": [)";
  for (std::int64_t r = 0; r < rows; ++r) {
    out << (r ? ", {" : "{");
    if (own_key) {
      out << "\"c" << r << "\": 1";
    } else {
      for (std::int64_t c = 0; c < columns; ++c) out << (c ? ", " : "") << "\"c" << c << "\": " << r;
    }
    out << "}";
  }
  out << "]}";
  return dir;
}

CollectionSubmission submission(const fs::path& dir) {
  return CollectionSubmission({.source_system = "google_trends",
                               .source_job_id = "gt-1",
                               .producer_service = "mcp",
                               .scenario = "interest_over_time",
                               .site = "US",
                               .data_environment = "prod",
                               .ingestion_mode = "live",
                               .result_path = dir.native()});
}

void BM_ParseResult(benchmark::State& state) {
  const fs::path dir = write_result(state.range(0), state.range(1), false);
  const GoogleTrendsCollectionParser parser;
  for (auto _ : state) {
    auto document = parser.parse(submission(dir));
    benchmark::DoNotOptimize(document);
  }
  state.counters["cells"] = static_cast<double>(state.range(0) * state.range(1));
  fs::remove_all(dir);
}
BENCHMARK(BM_ParseResult)
    ->ArgNames({"rows", "columns"})
    ->Args({2'000, 6})
    ->Args({1'000, 1'000})
    ->Args({1'000'000, 1})
    ->Args({1, 1'000'000})
    ->Unit(benchmark::kMillisecond);

void BM_RefuseRowsOfTheirOwnKeys(benchmark::State& state) {
  const fs::path dir = write_result(state.range(0), 1, true);
  const GoogleTrendsCollectionParser parser;
  for (auto _ : state) {
    try {
      (void)parser.parse(submission(dir));
      state.SkipWithError("parsed");
    } catch (const CollectionParseError&) {
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RefuseRowsOfTheirOwnKeys)->ArgName("rows")->Arg(8'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
