// Time of one model contract per request over the example account: the internal plans are
// built once, beforehand, and only the projection is timed (field choice with negation spans,
// the date window, status and disclosures, clarification aids, the template with order, limit
// and currency), with the authorised labels of the selected dataset as the planning entry
// passes them.

#include "bench/planner_requests.h"
#include "bench/support.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using tessaro::Json;

const tessaro::host::PayloadMetadataAdapter& adapter() {
  static const tessaro::host::PayloadMetadataAdapter a(
      tessaro::host::read_metadata_payload(tessaro::bench::example_account_path()));
  return a;
}

struct Case {
  std::string query;
  Json plan;
  Json labels;
  Json names;
};

// The authorised labels of the plan's dataset (of every dataset when none was selected), and
// the Chinese dataset names.
Json labels_of(const Json& plan) {
  const Json* guidance = tessaro::find_member(plan, "selected_tablecoach");
  const Json alias = guidance != nullptr && guidance->is_object() ? guidance->at("dataset").at("dataset_alias") : Json();
  Json labels = Json{{"dimensions", Json::array()}, {"metrics", Json::array()}};
  for (const Json& row : adapter().fields_rows()) {
    if (!alias.is_null() && row.at("dataset_alias") != alias) continue;
    const bool metric = row.value("field_type", "") == "metric";
    labels[metric ? "metrics" : "dimensions"].push_back(
        tessaro::tablecoach::detail::_compact_field(row, "authorized_query_label", "contract"));
  }
  return labels;
}

Json names() {
  Json out = Json::object();
  for (const Json& row : adapter().datasets_rows()) out[row.at("dataset_alias").get<std::string>()] = row.value("description", "");
  return out;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> out;
    const Json dataset_names = names();
    for (const std::string& query : tessaro::bench::planner_requests()) {
      Json plan = tessaro::askbrief::build_askbrief(adapter(), query);
      Json labels = labels_of(plan);
      out.push_back({query, std::move(plan), std::move(labels), dataset_names});
    }
    return out;
  }();
  return all;
}

double percentile(std::vector<double>& samples, double fraction) {
  const auto index = static_cast<std::ptrdiff_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + index, samples.end());
  return samples[static_cast<std::size_t>(index)];
}

void BM_build_model_contract(benchmark::State& state) {
  std::vector<Case> work = cases();
  std::vector<double> samples;
  for (auto _ : state) {
    for (Case& c : work) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(tessaro::askbrief::build_model_contract(c.plan, c.query, c.labels, c.names));
      const auto stop = std::chrono::steady_clock::now();
      samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
  }
  state.counters["median_us_per_request"] = percentile(samples, 0.5);
  state.counters["p99_us_per_request"] = percentile(samples, 0.99);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(work.size()));
}
BENCHMARK(BM_build_model_contract)->Unit(benchmark::kMillisecond);

}  // namespace
