// Time of one internal plan per request over the example account: readiness, the rules read
// and validated, cards, selection, guidance, platform scope and its component lookup, next
// action and the size check, as every planning call pays them. The plan is built twice per
// request: once as the first pass, and once with the account's platform values passed back.
//
// Then the component filter pass over a planned contract of the example account whose
// request names three component values, each field enumerating 500 values.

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
#include <map>
#include <memory>
#include <string>
#include <utility>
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

// A planned contract of the daily sales dataset, as the planning entry hands it over.
tessaro::Json planned_sales_contract() {
  using tessaro::Json;
  const auto component = [](const char* field, const char* label, const char* alias, int table_id) {
    return Json{{"field_name", field},
                {"label_zh", label},
                {"component_dataset_alias", alias},
                {"component_table_id", table_id}};
  };
  Json execution = Json::object();
  execution["dataset_alias"] = "ds_sales_daily";
  execution["filter_components"] =
      Json::array({component("channel_name", "店铺", "cmp_shop", 920002),
                   component("dept_name", "部门", "cmp_department", 920004),
                   component("brand_name", "品牌", "cmp_brand_scope", 920006)});
  execution["datefence"] = {{"start", "2026-11-01"}, {"end", "2026-11-30"}, {"comparison_start", nullptr},
                            {"comparison_end", nullptr}};
  execution["query_template"] = {
      {"dataset_alias", "ds_sales_daily"},
      {"fields", Json::array({"stat_date", "sales_amount"})},
      {"filters", Json::array({{{"field", "stat_date"}, {"operator", ">="}, {"value", "2026-11-01"}},
                               {{"field", "stat_date"}, {"operator", "<="}, {"value", "2026-11-30"}}})}};
  execution["query_template_fill_rules_zh"] = Json::array({"日期按绝对窗口填写。"});
  Json contract = Json::object();
  contract["contract"] = "askbrief_model_contract_v2";
  contract["status"] = "planned";
  contract["query_mode"] = "dataset_query";
  contract["model_view"] = {{"clarification_messages_zh", Json::array()}};
  contract["execution_ref"] = std::move(execution);
  return contract;
}

// 500 values for every field: the example account's own values first, then filler.
std::map<std::string, tessaro::Json> five_hundred_values() {
  using tessaro::Json;
  const std::map<std::string, std::vector<std::string>> named = {
      {"channel_name", {"栖橙谷-美国", "栖橙谷-加拿大", "栖橙谷-tiktok", "veltra-shopify-美国", "禾岚仕-日本"}},
      {"dept_name", {"运营一部", "运营二部", "项目九部", "运营中心", "华南大区"}},
      {"brand_name", {"VELTRA", "禾岚仕"}},
      {"country_name", {"美国", "加拿大", "英国", "德国", "日本"}},
  };
  std::map<std::string, Json> answers;
  for (const char* field : {"channel_name", "dept_name", "brand_name", "country_name", "sell_sku", "ed_sku", "model",
                            "spu"}) {
    Json values = Json::array();
    if (const auto it = named.find(field); it != named.end()) {
      for (const std::string& value : it->second) values.push_back(value);
    }
    for (int i = 0; values.size() < 500; ++i) values.push_back(std::string(field) + "-备用-" + std::to_string(i));
    answers[field] = std::move(values);
  }
  return answers;
}

// The pass alone: the enumeration hands over lists the host has built before the clock
// starts, as a host hands over what it fetched. With `host_builds_lists`, each call copies
// its list inside the timed call too, as a host that builds it only when asked. Both the
// benchmark's CPU column and the per-pass figures are the thread's CPU time of the pass, the
// freeing of the lists it was handed included; the copies made before it are left out.
void component_filter_pass(benchmark::State& state, bool host_builds_lists) {
  const tessaro::Json planned = planned_sales_contract();
  const std::map<std::string, tessaro::Json> answers = five_hundred_values();
  const std::string request = "上个月渠道是栖橙谷-美国，部门=运营一部，品牌是VELTRA的销售额";
  std::vector<double> samples;
  // Outside the loop, so that the last pass's records are freed while the clock is paused.
  tessaro::Json contract;
  std::map<std::string, tessaro::Json> handed_over;
  for (auto _ : state) {
    state.PauseTiming();
    contract = planned;
    if (!host_builds_lists) handed_over = answers;
    const tessaro::askbrief::EnumFn enumerate = [&](const tessaro::Json&, const std::string& field_name, int) {
      return host_builds_lists ? answers.at(field_name) : std::move(handed_over.at(field_name));
    };
    state.ResumeTiming();
    const auto start = tessaro::bench::thread_cpu_time();
    tessaro::askbrief::detail::_resolve_component_filters(contract, request, enumerate,
                                                          {.auto_enum = true, .adapter = &adapter()});
    const auto stop = tessaro::bench::thread_cpu_time();
    benchmark::DoNotOptimize(contract);
    samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    if (contract["execution_ref"]["resolved_component_filters"].size() != 3) {
      state.SkipWithError("the pass did not pin the three named values");
      break;
    }
  }
  state.counters["median_cpu_us_per_pass"] = percentile(samples, 0.5);
  state.counters["p99_cpu_us_per_pass"] = percentile(samples, 0.99);
}

void BM_component_filter_pass(benchmark::State& state) { component_filter_pass(state, false); }
BENCHMARK(BM_component_filter_pass)->Unit(benchmark::kMicrosecond);

void BM_component_filter_pass_host_builds_lists(benchmark::State& state) { component_filter_pass(state, true); }
BENCHMARK(BM_component_filter_pass_host_builds_lists)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
