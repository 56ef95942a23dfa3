// Throughput of date-window resolution over a corpus of varied requests.

#include "tessaro/query/services/planner/datefence/datefence.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> requests = {
      // short
      "近7天",
      "本月",
      "上个月",
      "昨天",
      "今天",
      "本周",
      "上周",
      "今年",
      "去年",
      "3月",
      "2025年",
      "本季度",
      "上季度",
      "近十四天",
      "最近两周",
      // comparisons
      "近7天环比",
      "本月环比",
      "上个月同比",
      "近30天同比去年同期",
      "本月与上周期对比",
      "2026年5月与2026年4月对比 环比",
      "对比6月(2026-06-01~2026-06-30)与5月(2026-05-01~2026-05-31)",
      "2024年2月同比",
      "近7天同比环比",
      "上上个月环比",
      // explicit dates
      "2026年5月1日到5月10日的销售额",
      "2026-03-01至2026-03-31环比",
      "2026年第二季度各店铺销量",
      "2025年06月的广告花费",
      "去年3月各站点的退款率",
      // negated
      "不是全部时间，只看近7天",
      "不要上个月，看本月",
      "不加日期筛选看销量",
      "不含今天的近7天",
      "按店铺看，不要平台，近30天的GMV",
      "别用上周的数据，用本周",
      // no time at all
      "看看销量",
      "各店铺的订单量和销售额",
      "亚马逊美国站的广告ACOS",
      "库龄6个月以上的库存",
      "6月以上的库存数量",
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

const std::chrono::year_month_day TODAY{std::chrono::year{2026}, std::chrono::month{5}, std::chrono::day{20}};

void BM_parse_corpus(benchmark::State& state) {
  const auto& requests = corpus();
  const tessaro::datefence::ParseOptions options{.today = TODAY};
  for (auto _ : state) {
    for (const auto& request : requests) {
      benchmark::DoNotOptimize(tessaro::datefence::parse(request, options));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests.size()));
  state.counters["ns_per_request"] =
      benchmark::Counter(static_cast<double>(requests.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_parse_corpus)->Unit(benchmark::kMicrosecond);

void BM_parse_without_today(benchmark::State& state) {
  const auto& requests = corpus();
  for (auto _ : state) {
    for (const auto& request : requests) {
      benchmark::DoNotOptimize(tessaro::datefence::parse(request));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests.size()));
}
BENCHMARK(BM_parse_without_today)->Unit(benchmark::kMicrosecond);

void BM_negated_spans_corpus(benchmark::State& state) {
  const auto& requests = corpus();
  for (auto _ : state) {
    for (const auto& request : requests) {
      benchmark::DoNotOptimize(tessaro::datefence::negated_spans(request));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests.size()));
  state.counters["ns_per_request"] =
      benchmark::Counter(static_cast<double>(requests.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_negated_spans_corpus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
