// build_guidance on the largest dataset of the example account, in both output modes.
#include "bench/support.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace {

using tessaro::Json;
namespace host = tessaro::host;
namespace tablecoach = tessaro::tablecoach;

// Built once, on the first call, and kept for the life of the process. run reaches it through
// largest_dataset before its timed loop, so reading and parsing the payload never count in a
// figure.
const host::PayloadMetadataAdapter& account() {
  static const host::PayloadMetadataAdapter adapter(
      host::read_metadata_payload(tessaro::bench::example_account_path()));
  return adapter;
}

// Counts field rows per dataset_alias. The map visits aliases in sorted order and only a strictly
// larger count replaces best, so a tie goes to the alias that sorts first: counts a=3, b=5, c=5
// give b. With no rows the alias is empty.
std::string largest_dataset() {
  std::map<std::string, int> counts;
  for (const Json& row : account().fields_rows()) ++counts[row.at("dataset_alias").get<std::string>()];
  std::string best;
  for (const auto& [alias, count] : counts) {
    if (best.empty() || count > counts[best]) best = alias;
  }
  return best;
}

void run(benchmark::State& state, const char* mode) {
  const std::string alias = largest_dataset();
  const tablecoach::BuildGuidanceOptions options{
      .query = "查看上个月美国站各店铺的销售额、销量和广告花费，按部门汇总",
      .requested_fields = Json::array(),
      .output_mode = mode,
  };
  // Only this loop is timed; the alias and the options above are made once per run.
  for (auto _ : state) {
    Json guidance = tablecoach::build_guidance(account(), alias, options);
    benchmark::DoNotOptimize(guidance);
  }
  state.SetLabel(alias);
}

void BM_BuildGuidanceContract(benchmark::State& state) { run(state, "contract"); }
void BM_BuildGuidanceFull(benchmark::State& state) { run(state, "full"); }

// Nine repetitions of each mode, reported only as their aggregates.
BENCHMARK(BM_BuildGuidanceContract)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BuildGuidanceFull)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
