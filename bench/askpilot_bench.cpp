// Time of dataset selection per request, over synthetic accounts of 15, 150 and 1 500
// datasets (the example account's datasets, copied under new names as often as it takes).
// The cards are built once per account, as the plan builder does; every request passes the
// cards and rules to plan_query as the plan builder does.

#include "bench/planner_requests.h"
#include "bench/support.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/resources.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {
using tessaro::Json;

struct Account {
  Json cards;
  Json rules;
};

const Json& example_payload() {
  static const Json payload = tessaro::host::read_metadata_payload(tessaro::bench::example_account_path());
  return payload;
}

const Json& rules() {
  static const Json document =
      tessaro::parse_json(tessaro::host::resources::read_text(tessaro::host::resources::INTENT_RULES));
  return document;
}

// The text with "_c<copy>" put before a final "_set", or after it when there is none.
std::string renamed(const std::string& text, int copy) {
  const std::string tag = "_c" + std::to_string(copy);
  if (text.ends_with("_set")) return text.substr(0, text.size() - 4) + tag + "_set";
  return text + tag;
}

void rename_member(Json& row, const char* key, int copy) {
  if (row.contains(key) && row[key].is_string()) row[key] = renamed(row[key].get<std::string>(), copy);
}

// Whether the row's member `key` names one of `aliases`.
bool names_one_of(const Json& row, const char* key, const std::set<std::string>& aliases) {
  return row.contains(key) && row[key].is_string() && aliases.contains(row[key].get<std::string>());
}

// An account of exactly `datasets` datasets: the example account's datasets over and over,
// copy 0 being the account itself and copy k renaming every alias, name and description (and
// the rows that refer to them), so that only copy 0 holds the instant comprehensive dataset
// and the descriptions the requests name. The last copy is cut short where the count is
// reached, with the field and select-column rows of the datasets it leaves out.
Json synthetic_payload(int datasets) {
  const Json& example = example_payload();
  const int per_copy = static_cast<int>(example["datasets"].size());
  Json payload = Json::object();
  for (const char* key : {"datasets", "fields", "select_columns"}) payload[key] = Json::array();
  payload["fingerprint"] = example["fingerprint"];
  for (int copy = 0; copy * per_copy < datasets; ++copy) {
    std::set<std::string> kept;
    for (int n = 0; n < per_copy && copy * per_copy + n < datasets; ++n) {
      Json row = example["datasets"][static_cast<std::size_t>(n)];
      if (copy > 0) {
        rename_member(row, "dataset_alias", copy);
        rename_member(row, "dataset_name", copy);
        if (row.contains("description")) {
          row["description"] = row["description"].get<std::string>() + "副本" + std::to_string(copy);
        }
      }
      if (row.contains("dataset_alias") && row["dataset_alias"].is_string()) {
        kept.insert(row["dataset_alias"].get<std::string>());
      }
      payload["datasets"].push_back(std::move(row));
    }
    for (Json row : example["fields"]) {
      if (copy > 0) {
        rename_member(row, "dataset_alias", copy);
        rename_member(row, "dataset_name", copy);
      }
      if (names_one_of(row, "dataset_alias", kept)) payload["fields"].push_back(std::move(row));
    }
    for (Json row : example["select_columns"]) {
      if (copy > 0) {
        rename_member(row, "current_dataset_alias", copy);
        rename_member(row, "component_dataset_alias", copy);
      }
      if (names_one_of(row, "current_dataset_alias", kept) &&
          names_one_of(row, "component_dataset_alias", kept)) {
        payload["select_columns"].push_back(std::move(row));
      }
    }
  }
  return payload;
}

// The account of `datasets` datasets, built once.
const Account& account(int datasets) {
  static std::map<int, Account> accounts;
  auto it = accounts.find(datasets);
  if (it == accounts.end()) {
    const tessaro::host::PayloadMetadataAdapter adapter(synthetic_payload(datasets));
    Json cards = tessaro::askpilot::load_authorized_cards(adapter);
    it = accounts.emplace(datasets, Account{std::move(cards), rules()}).first;
  }
  return it->second;
}

// Every request of the corpus once per iteration; the counters are the median of the timed
// requests (thread CPU time) and the mean over all of them, in microseconds.
void BM_plan_query_corpus(benchmark::State& state) {
  const Account& a = account(static_cast<int>(state.range(0)));
  const auto& requests = tessaro::bench::planner_requests();
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations) * requests.size());
  for (auto _ : state) {
    for (const auto& request : requests) {
      const auto start = tessaro::bench::thread_cpu_time();
      benchmark::DoNotOptimize(tessaro::askpilot::plan_query(request, a.cards, a.rules));
      const auto stop = tessaro::bench::thread_cpu_time();
      samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    }
  }
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2),
                   samples.end());
  state.counters["cards"] = static_cast<double>(a.cards.size());
  state.counters["median_us_per_request"] = samples[samples.size() / 2];
  state.counters["mean_us_per_request"] =
      benchmark::Counter(static_cast<double>(requests.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(requests.size()));
}
// 16 is the example account itself; 510 and 525 sit on either side of where a cache of two
// patterns per dataset would overflow.
BENCHMARK(BM_plan_query_corpus)
    ->Arg(15)
    ->Arg(16)
    ->Arg(150)
    ->Arg(510)
    ->Arg(525)
    ->Arg(1500)
    ->Unit(benchmark::kMicrosecond);

// The first request over cards and rules not seen before, which validates and profiles every
// card: more accounts in turn than plan_query keeps prepared (their first datasets renamed),
// one request each.
void BM_plan_query_new_account(benchmark::State& state) {
  const Account& a = account(static_cast<int>(state.range(0)));
  std::vector<Json> accounts;
  for (int n = 0; n < 16; ++n) {
    accounts.push_back(a.cards);
    Json& alias = accounts.back()[0]["dataset_alias"];
    alias = alias.get<std::string>() + "_a" + std::to_string(n);
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessaro::askpilot::plan_query("按店铺看利润和销售额", accounts[next], a.rules));
    next = (next + 1) % accounts.size();
  }
}
BENCHMARK(BM_plan_query_new_account)->Arg(15)->Arg(150)->Arg(1500)->Unit(benchmark::kMicrosecond);

// Building and validating the cards of the account, once per account.
void BM_load_authorized_cards(benchmark::State& state) {
  const tessaro::host::PayloadMetadataAdapter adapter(
      tessaro::host::read_metadata_payload(tessaro::bench::example_account_path()));
  for (auto _ : state) benchmark::DoNotOptimize(tessaro::askpilot::load_authorized_cards(adapter));
}
BENCHMARK(BM_load_authorized_cards)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
