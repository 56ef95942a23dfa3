// Time of one internal plan per request over the example account: readiness, the rules read
// and validated, cards, selection, guidance, platform scope and its component lookup, next
// action and the size check, as every planning call pays them. The plan is built twice per
// request: once as the first pass, and once with the account's platform values passed back.

#include "bench/planner_requests.h"
#include "bench/support.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace {

const tessaro::host::PayloadMetadataAdapter& adapter() {
  static const tessaro::host::PayloadMetadataAdapter a(
      tessaro::host::read_metadata_payload(tessaro::bench::example_account_path()));
  return a;
}

double percentile(std::vector<double>& samples, double fraction) {
  const auto index = static_cast<std::ptrdiff_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + index, samples.end());
  return samples[static_cast<std::size_t>(index)];
}

void run_corpus(benchmark::State& state, const tessaro::Json& platform_values) {
  const auto& requests = tessaro::bench::planner_requests();
  std::vector<double> samples;
  for (auto _ : state) {
    for (const std::string& request : requests) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(
          tessaro::askbrief::build_askbrief(adapter(), request, tessaro::Json::array(), platform_values));
      const auto stop = std::chrono::steady_clock::now();
      samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
  }
  state.counters["median_us_per_request"] = percentile(samples, 0.5);
  state.counters["p99_us_per_request"] = percentile(samples, 0.99);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(requests.size()));
}

void BM_build_askbrief_first_pass(benchmark::State& state) { run_corpus(state, nullptr); }
BENCHMARK(BM_build_askbrief_first_pass)->Unit(benchmark::kMillisecond);

void BM_build_askbrief_values_passed_back(benchmark::State& state) {
  run_corpus(state, tessaro::Json::array({"Amazon SC", "Amazon Vendor Central", "Walmart US"}));
}
BENCHMARK(BM_build_askbrief_values_passed_back)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
