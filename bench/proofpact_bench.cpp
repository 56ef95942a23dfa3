// Time to build the evidence contract of a query result of 12 columns, by number of rows. The
// medians show the time per size; the BigO line fits them to a linear model, and its RMS shows
// how well they follow it.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/proofpact/proofpact.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using tessaro::Json;

// A result shaped like the backend's: a header with counts, freshness and the request's scope,
// then the rows, each with 12 columns of text, numbers, ratios, a short series and some nulls.
Json query_result(int rows) {
  Json result = Json::object();
  result["status"] = "ok";
  result["row_count"] = rows;
  result["freshness_status"] = "monthly_data_available_through_2024-05";
  result["currency_metadata_status"] = "declared";
  result["request"] = Json{{"period", {"2024-05-01", "2024-05-31"}}, {"filters", {"Amazon", "US"}}};
  Json list = Json::array();
  for (int i = 0; i < rows; ++i) {
    Json row = Json::object();
    row["date"] = "2024-05-" + std::to_string(1 + i % 31);
    row["shop"] = "店铺" + std::to_string(i % 17);
    row["site"] = "US";
    row["asin"] = "B0" + std::to_string(10000000 + i);
    row["sales"] = 1000.25 + i;
    row["orders"] = i % 50;
    row["units"] = i % 70;
    row["refunds"] = i % 7 == 0 ? Json() : Json(i % 3);
    row["sessions"] = 20 * i;
    row["ad_spend"] = i % 5 == 0 ? Json() : Json(12.5 + i % 9);
    row["conversion_rate"] = 0.125;
    row["daily_units"] = Json::array({i % 4, i % 5, i % 6});
    list.push_back(std::move(row));
  }
  result["data"] = Json{{"rows", std::move(list)}};
  return result;
}

void BM_BuildProofpact(benchmark::State& state) {
  const Json source = query_result(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Json contract = tessaro::proofpact::build_proofpact(source, {.dataset_name_zh = "店铺销售"});
    benchmark::DoNotOptimize(contract);
  }
  state.SetComplexityN(state.range(0));
  state.counters["rows"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_BuildProofpact)
    ->Arg(10)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
