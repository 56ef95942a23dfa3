// The planning entry end to end on the example account, as the planning command calls it
// (enumeration over the account's permission values file, the refresh over its metadata
// file): the median and 99th percentile of single calls, per request and over all of them.
//
// Then whole `tessaro query plan` runs, one fresh process per request of the planner
// benchmarks' list: wall and CPU time per request, and each process's own peak resident
// memory.

#include "bench/planner_requests.h"
#include "bench/support.h"
#include "tessaro/cli/query_plan.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using tessaro::Json;

// Representative requests: the planned road (dates, comparison, components, ASIN, currencies,
// order and limit), the platform enumeration and its re-plan, clarifications, blocks and the
// chart road.
const std::vector<std::string>& requests() {
  static const std::vector<std::string> list = {
      "上个月各店铺的销售额",
      "近7天各站点的销量 环比",
      "今年1月到3月各部门的利润 同比",
      "上个月亚马逊的销售额",
      "只看VC的销量",
      "上个月渠道是栖橙谷-美国，部门=运营一部，品牌是VELTRA的销售额",
      "看B0CXYZ1234在项目9部的销量",
      "渠道SKU是KR-UX-PD-402-319的销量",
      "上个月各店铺的销售额，用美元和日元显示",
      "近30天销售额前10的店铺",
      "按广告活动看ACoS，按花费从高到低取前5",
      "ds_inventory_snapshot 的可售库存",
      "FBA库存快照和月度利润报表",
      "平台权限的允许值",
      "不用即时综合数据集 近7天广告花费",
      "ds_sales_daily 和 ds_listing 对比",
      "Walmart销售明细 只看walmart",
      "销售额，不要亚马逊",
      "帮我查询魔法部的数据",
      "看QTM-352的销量",
      "",
      "图表 uuid：3f2a9c1e-8b7d-4e6f-a1b2-c3d4e5f60718 导出结果",
      "chart id = abc_123 只生成SQL",
      "图表 7d1c2b3a-0000-4aaa-8bbb-123456789abc 和图表 7d1c2b3a-0000-4aaa-8bbb-123456789abd",
      "请帮我查询一下亚马逊美国站和英国站在最近三十天内每个店铺的销售额、订单量、广告花费以及"
      "ACOS，并且按照销售额从高到低排序，只看前十名，同时与上一个周期做环比对比",
  };
  return list;
}

const tessaro::host::PayloadMetadataAdapter& adapter() {
  static const tessaro::host::PayloadMetadataAdapter a(
      tessaro::host::read_metadata_payload(tessaro::bench::example_account_path()));
  return a;
}

const tessaro::askbrief::BuildModelAskbriefOptions& options() {
  static const tessaro::askbrief::BuildModelAskbriefOptions o{
      .refresh_fn = tessaro::host::cli::metadata_file_refresh_fn(tessaro::bench::example_account_path()),
      .enum_fn = tessaro::host::cli::permission_values_enum_fn(tessaro::bench::source_dir() +
                                                               "/examples/account/permission_values.json"),
  };
  return o;
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const auto index = static_cast<std::ptrdiff_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + index, samples.end());
  return samples[static_cast<std::size_t>(index)];
}

double plan_once_us(const std::string& request) {
  const auto start = std::chrono::steady_clock::now();
  Json contract =
      tessaro::askbrief::build_model_askbrief(adapter(), request, Json::array(), nullptr, options());
  const auto stop = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(contract);
  return std::chrono::duration<double, std::micro>(stop - start).count();
}

void BM_build_model_askbrief(benchmark::State& state, const std::string& request) {
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(plan_once_us(request));
  state.SetLabel(request.size() <= 90 ? request : "(long request)");
  state.counters["median_us"] = percentile(samples, 0.5);
  state.counters["p99_us"] = percentile(samples, 0.99);
}

void BM_build_model_askbrief_all(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    for (const std::string& request : requests()) samples.push_back(plan_once_us(request));
  }
  state.counters["median_us_per_request"] = percentile(samples, 0.5);
  state.counters["p99_us_per_request"] = percentile(samples, 0.99);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(requests().size()));
}

// The programs sit beside this benchmark in build/bin/.
std::string program_path(const char* name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// What one fresh `tessaro query plan` process cost, as the small measuring program saw it.
struct ProcessCost {
  double wall_ms = 0;
  double cpu_ms = 0;
  double peak_rss_mb = 0;
  double measurer_peak_rss_mb = 0;
};

// Runs `tessaro query plan -- <request>` through bench_measure_process, which forks it
// from its own small image: a child of this benchmark would report the benchmark's size.
std::optional<ProcessCost> run_fresh_process(const std::string& measurer, const std::string& program,
                                             const std::string& request) {
  std::vector<std::string> args = {measurer, program, "query", "plan", "--", request};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, measurer.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  std::string line;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(report[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  int exit_status = -1;
  long long wall_ns = 0;
  long long cpu_us = 0;
  long peak_kb = 0;
  long measurer_kb = 0;
  if (std::sscanf(line.c_str(), "%d %lld %lld %ld %ld", &exit_status, &wall_ns, &cpu_us, &peak_kb,
                  &measurer_kb) != 5 ||
      exit_status != 0) {
    return std::nullopt;
  }
  return ProcessCost{.wall_ms = static_cast<double>(wall_ns) / 1e6,
                     .cpu_ms = static_cast<double>(cpu_us) / 1e3,
                     .peak_rss_mb = static_cast<double>(peak_kb) / 1024.0,  // kilobytes on Linux
                     .measurer_peak_rss_mb = static_cast<double>(measurer_kb) / 1024.0};
}

// Every request of the planner benchmarks' list as a fresh process per iteration, as an agent
// starts one per request: start-up, pattern compilation, metadata loading, planning and
// writing the contract.
void BM_whole_run(benchmark::State& state) {
  const std::string measurer = program_path("bench_measure_process");
  const std::string program = program_path("tessaro");
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  std::vector<double> peak_mb;
  double measurer_mb = 0;
  for (auto _ : state) {
    for (const std::string& request : tessaro::bench::planner_requests()) {
      const std::optional<ProcessCost> cost = run_fresh_process(measurer, program, request);
      if (!cost) {
        state.SkipWithError(("tessaro query plan failed: " + request).c_str());
        return;
      }
      wall_ms.push_back(cost->wall_ms);
      cpu_ms.push_back(cost->cpu_ms);
      peak_mb.push_back(cost->peak_rss_mb);
      measurer_mb = std::max(measurer_mb, cost->measurer_peak_rss_mb);
    }
  }
  state.counters["requests"] = static_cast<double>(tessaro::bench::planner_requests().size());
  state.counters["median_ms"] = percentile(wall_ms, 0.5);
  state.counters["p90_ms"] = percentile(wall_ms, 0.9);
  state.counters["max_ms"] = percentile(wall_ms, 1.0);
  state.counters["median_cpu_ms"] = percentile(cpu_ms, 0.5);
  state.counters["max_cpu_ms"] = percentile(cpu_ms, 1.0);
  state.counters["median_peak_rss_mb"] = percentile(peak_mb, 0.5);
  state.counters["max_peak_rss_mb"] = percentile(peak_mb, 1.0);
  // Far below the planner's figures, so they are the planner's own.
  state.counters["measurer_peak_rss_mb"] = measurer_mb;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Patterns, rules and tables are built on first use: a warm process is what the per-call
  // figures measure, the whole run what a cold one costs.
  for (const std::string& request : requests()) plan_once_us(request);
  for (std::size_t i = 0; i < requests().size(); ++i) {
    const std::string& request = requests()[i];
    benchmark::RegisterBenchmark(("BM_build_model_askbrief/" + std::to_string(i)).c_str(),
                                 BM_build_model_askbrief, request)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_build_model_askbrief_all", BM_build_model_askbrief_all)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_whole_run", BM_whole_run)->Iterations(3)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
