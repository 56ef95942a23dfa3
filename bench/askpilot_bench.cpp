// Time of dataset selection per request over the example account: the cards are built once,
// as the plan builder does per account; every request validates the rules and cards again and
// profiles every card, as plan_query does.

#include "bench/support.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/resources.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> requests = {
      // named datasets
      "看ds_sales_daily的销量",
      "vc_sales_weekly_set 的发货收入",
      "vc_sales_weekly_set 只看VC",
      "ds_sales_daily 和 ds_listing 对比",
      "cmp_platform 有哪些可选值",
      "ds_inventory_snapshot 的广告花费",
      "看ds_walmart_orders的销量",
      "custom_report 的数据",
      "ds_sp_targeting 近7天搜索词点击份额",
      // descriptions
      "FBA库存快照",
      "亚马逊VC销售周报的销售额",
      "亚马逊VC销售周报 只看VC",
      "Walmart销售明细 只看walmart",
      "FBA库存快照和月度利润报表",
      "平台权限的允许值",
      "不要用即时综合数据集，看即时综合数据集的销售额",
      // semantic scoring
      "SP广告花费",
      "SP搜索词的点击份额",
      "按关键词和搜索词看SP的ACoS",
      "按广告活动看ACoS",
      "上个月亚马逊的销售额",
      "只看VC的销量",
      "walmart的SP广告花费",
      "按广告活动看库存",
      "销量和库存",
      "品牌 品类",
      "亚马逊",
      "评分和评论数",
      "近7天广告花费",
      "按店铺看利润和销售额",
      "毛利TOP10品牌",
      "退款率怎么样",
      "不用即时综合数据集 近7天广告花费",
      "近30天各站点的可售库存",
      "SB广告曝光量",
      "",
      // long
      "请帮我查询一下亚马逊美国站和英国站在最近三十天内每个店铺的销售额、订单量、广告花费以及"
      "ACOS，并且按照销售额从高到低排序，只看前十名，不要包含已经停售的商品，同时与上一个周期"
      "做环比对比，另外单独列出退款率超过百分之五的店铺",
      "我想看一下2026年第一季度到现在为止各个部门的利润情况，不按平台分，不含在途库存，"
      "同比去年同期的数据也一起给出来，最好能够按月份拆开展示每一个部门每个月的利润和利润率",
  };
  return requests;
}

struct Account {
  tessaro::Json cards;
  tessaro::Json rules;
};

const Account& account() {
  static const Account a = [] {
    const tessaro::host::PayloadMetadataAdapter adapter(
        tessaro::host::read_metadata_payload(tessaro::bench::example_account_path()));
    return Account{
        tessaro::askpilot::load_authorized_cards(adapter),
        tessaro::parse_json(tessaro::host::resources::read_text(tessaro::host::resources::INTENT_RULES))};
  }();
  return a;
}

// Every request of the corpus once per iteration; the counter is the median over all timed
// requests, in microseconds.
void BM_plan_query_corpus(benchmark::State& state) {
  const Account& a = account();
  const auto& requests = corpus();
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations) * requests.size());
  for (auto _ : state) {
    for (const auto& request : requests) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(tessaro::askpilot::plan_query(request, a.cards, a.rules));
      const auto stop = std::chrono::steady_clock::now();
      samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
  }
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2),
                   samples.end());
  state.counters["median_us_per_request"] = samples[samples.size() / 2];
  state.counters["mean_us_per_request"] =
      benchmark::Counter(static_cast<double>(requests.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["mean_us_per_request"] = state.counters["mean_us_per_request"];
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests.size()));
}
BENCHMARK(BM_plan_query_corpus)->Unit(benchmark::kMicrosecond);

// Building and validating the cards of the account, once per account.
void BM_load_authorized_cards(benchmark::State& state) {
  const tessaro::host::PayloadMetadataAdapter adapter(
      tessaro::host::read_metadata_payload(tessaro::bench::example_account_path()));
  for (auto _ : state) benchmark::DoNotOptimize(tessaro::askpilot::load_authorized_cards(adapter));
}
BENCHMARK(BM_load_authorized_cards)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
