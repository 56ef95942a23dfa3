// Speed of date-window resolution: every request of the date-window tests, a corpus of
// typical requests, and hostile texts whose time must grow no faster than their length.

#include "bench/support.h"
#include "tessaro/common/errors.h"
#include "tessaro/query/services/planner/datefence/datefence.h"
#include "tessaro/query/services/planner/datefence/datefence_examples.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace examples = tessaro::datefence::examples;
using Date = std::chrono::year_month_day;

struct Request {
  std::string query;
  Date today;
};

// "2026-05-20" → the date; the examples write every date so.
Date date_of(std::string_view iso) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  std::from_chars(iso.data(), iso.data() + 4, year);
  std::from_chars(iso.data() + 5, iso.data() + 7, month);
  std::from_chars(iso.data() + 8, iso.data() + 10, day);
  return Date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
}

// Every request the date-window tests check, on the day each one names.
const std::vector<Request>& example_requests() {
  static const std::vector<Request> requests = [] {
    std::vector<Request> out;
    for (const auto& group : examples::WINDOW_EXAMPLES) {
      for (const auto& example : group) out.push_back({example.query, date_of(example.today)});
    }
    for (const auto& group : examples::COMPARISON_EXAMPLES) {
      for (const auto& example : group) out.push_back({example.query, date_of(example.today)});
    }
    return out;
  }();
  return requests;
}

// Requests as agents pass them: mostly one time expression in a short sentence, some
// comparisons, negations and texts without any time, and two long ones.
const std::vector<Request>& typical_requests() {
  static const std::vector<Request> requests = [] {
    const Date today = date_of(examples::TODAY);
    std::vector<Request> out;
    for (const char* query : {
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
         }) {
      out.push_back({query, today});
    }
    return out;
  }();
  return requests;
}

// Parses every request, each several times in a row, and reports beside the total the median
// and the slowest of the requests' mean times (thread CPU time): the median is the figure the
// speed target names, so that a few long requests do not hide how fast the common ones are.
void run_requests(benchmark::State& state, const std::vector<Request>& requests) {
  constexpr int repeats = 16;
  std::vector<std::chrono::nanoseconds> spent(requests.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const tessaro::datefence::ParseOptions options{.today = requests[i].today};
      const auto start = tessaro::bench::thread_cpu_time();
      for (int r = 0; r < repeats; ++r) {
        benchmark::DoNotOptimize(tessaro::datefence::parse(requests[i].query, options));
      }
      spent[i] += tessaro::bench::thread_cpu_time() - start;
    }
  }
  const double runs = static_cast<double>(state.iterations()) * repeats;
  std::vector<double> mean_ns;
  for (const auto& total : spent) mean_ns.push_back(static_cast<double>(total.count()) / runs);
  std::sort(mean_ns.begin(), mean_ns.end());
  state.counters["requests"] = static_cast<double>(requests.size());
  state.counters["median_ns"] = mean_ns[mean_ns.size() / 2];
  state.counters["max_ns"] = mean_ns.back();
  state.SetItemsProcessed(state.iterations() * repeats * static_cast<std::int64_t>(requests.size()));
}

void BM_parse_test_requests(benchmark::State& state) { run_requests(state, example_requests()); }
BENCHMARK(BM_parse_test_requests)->Unit(benchmark::kMicrosecond);

void BM_parse_typical_requests(benchmark::State& state) { run_requests(state, typical_requests()); }
BENCHMARK(BM_parse_typical_requests)->Unit(benchmark::kMicrosecond);

// Without `today` the clock and the Asia/Shanghai zone are read on every call.
void BM_parse_without_today(benchmark::State& state) {
  const auto& requests = typical_requests();
  for (auto _ : state) {
    for (const auto& request : requests) benchmark::DoNotOptimize(tessaro::datefence::parse(request.query));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(requests.size()));
}
BENCHMARK(BM_parse_without_today)->Unit(benchmark::kMicrosecond);

void BM_negated_spans(benchmark::State& state) {
  const auto& requests = typical_requests();
  for (auto _ : state) {
    for (const auto& request : requests)
      benchmark::DoNotOptimize(tessaro::datefence::negated_spans(request.query));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(requests.size()));
}
BENCHMARK(BM_negated_spans)->Unit(benchmark::kMicrosecond);

// ---- Hostile texts: the time per character must stay flat as the text grows.

std::string repeated(std::string_view piece, std::size_t characters, std::size_t piece_characters) {
  std::string out;
  for (std::size_t n = 0; n + piece_characters <= characters; n += piece_characters) out += piece;
  return out;
}

// Negated all-time phrases: every one must be checked against what stands before it.
std::string negated_all_time(std::size_t n) { return repeated("不是全时段", n, 5) + "近7天"; }
// A year and a long run of blanks that no quarter follows.
std::string year_then_blanks(std::size_t n) { return "2026" + std::string(n, ' ') + "销量"; }
// Month after month after a comparison cue, each equal to the window and so skipped.
std::string months_after_cue(std::size_t n) { return "6月对比" + repeated("6月", n, 2); }
// Negation words that start span after span.
std::string negations(std::size_t n) { return repeated("不要上个月，", n, 6) + "本月"; }

void run_hostile(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string query = make(static_cast<std::size_t>(state.range(0)));
  const tessaro::datefence::ParseOptions options{.today = date_of(examples::TODAY)};
  try {
    for (auto _ : state) benchmark::DoNotOptimize(tessaro::datefence::parse(query, options));
  } catch (const tessaro::Error& error) {
    state.SkipWithError(error.what());
    return;
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(query.size()));
}

BENCHMARK_CAPTURE(run_hostile, negated_all_time, negated_all_time)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 16)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_hostile, year_then_blanks, year_then_blanks)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 16)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_hostile, months_after_cue, months_after_cue)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 16)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_hostile, negations, negations)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 16)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
