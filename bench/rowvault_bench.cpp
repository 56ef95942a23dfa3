// Persisting one collection document of 100 000 records (12 columns, Chinese text) into the
// test MariaDB, against two baselines that write the same record rows on the same server:
// LOAD DATA LOCAL INFILE of a prepared file, and Python's MySQLdb executemany with the same
// batch size. Every run starts from empty collection tables.
//
// Uses the server of TESSARO_TEST_MYSQL_* when set, else starts (or reuses) the one of
// scripts/mariadb.sh.

#include "tessaro/common/mysql.h"
#include "tessaro/shared/collection_storage/parser_utils.h"
#include "tessaro/shared/collection_storage/rowvault/rowvault.h"

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace tessaro;
using Clock = std::chrono::steady_clock;

constexpr int RECORDS = 100'000;
constexpr int BATCH_SIZE = 500;

struct Server {
  std::string host;
  unsigned port = 0;
  std::string user, password;
  std::string database;
};

Server server;
fs::path work_dir;
std::map<std::string, double> rates;  // rows per second of each benchmark

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return out;
}

// The server's address and the schema owner's account, from the environment or the script.
void find_server() {
  if (!std::getenv("TESSARO_TEST_MYSQL_HOST")) {
    const std::string script = std::string(TESSARO_SOURCE_DIR) + "/scripts/mariadb.sh";
    run_command("bash '" + script + "' start");
    std::istringstream lines(run_command("bash '" + script + "' env"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("export ")) continue;
      const auto eq = line.find('=');
      ::setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
    }
  }
  server.host = std::getenv("TESSARO_TEST_MYSQL_HOST");
  server.port = static_cast<unsigned>(std::stoul(std::getenv("TESSARO_TEST_MYSQL_PORT")));
  server.user = std::getenv("TESSARO_TEST_MYSQL_MIGRATOR_USER");
  server.password = std::getenv("TESSARO_TEST_MYSQL_MIGRATOR_PASSWORD");
  server.database = "tessaro_bench_" + std::to_string(::getpid());
}

std::unique_ptr<mysql::Connection> connect(bool with_database = true, bool local_infile = false) {
  return mysql::Connection::open({.host = server.host,
                                  .port = server.port,
                                  .user = server.user,
                                  .password = server.password,
                                  .database = with_database ? server.database : "",
                                  .autocommit = true,
                                  .allow_local_infile = local_infile});
}

host::MySqlSettings settings() {
  return {.host = server.host,
          .port = server.port,
          .user = server.user,
          .password = server.password,
          .database = server.database};
}

const host::ParsedCollection& document() {
  static const host::ParsedCollection doc = [] {
    static const char* const keywords[] = {"咖啡机", "蓝牙耳机", "瑜伽垫", "保温杯", "儿童书包", "电动牙刷"};
    static const char* const categories[] = {"家居厨房", "电子产品", "运动户外", "母婴用品"};
    host::CollectionDataset dataset{
        .dataset_code = "main", .dataset_name = "Google Trends main", .source_sheet = "main"};
    const char* names[] = {"date",  "keyword", "geo", "value", "rank",        "category",
                           "topic", "title",   "url", "ratio", "is_breakout", "note"};
    for (const char* name : names) dataset.columns.emplace_back(name, name);
    dataset.records.reserve(RECORDS);
    for (int i = 1; i <= RECORDS; ++i) {
      const std::string keyword = keywords[i % 6];
      Json payload = {{"date", "2025-" + std::to_string(i % 12 + 1) + "-" + std::to_string(i % 28 + 1)},
                      {"keyword", keyword},
                      {"geo", "US"},
                      {"value", i % 100},
                      {"rank", i},
                      {"category", categories[i % 4]},
                      {"topic", keyword + "相关主题"},
                      {"title", "关于" + keyword + "的热门搜索 #" + std::to_string(i)},
                      {"url", "https://trends.example/explore?q=" + std::to_string(i)},
                      {"ratio", (i % 1000) / 7.0},
                      {"is_breakout", i % 17 == 0},
                      {"note", "搜索热度随季节变化，周末更高"}};
      std::string hash = host::sha256_hex(write_json(payload, JsonForm::sorted_compact));
      dataset.records.push_back({.row_number = i,
                                 .business_key = std::string(payload["date"]) + "|" + keyword,
                                 .record_hash = std::move(hash),
                                 .payload = std::move(payload)});
    }
    return host::ParsedCollection{
        .submission = host::CollectionSubmission({.source_system = "google_trends",
                                                  .source_job_id = "bench-1",
                                                  .producer_service = "mcp",
                                                  .scenario = "interest_over_time",
                                                  .site = "US",
                                                  .data_environment = "prod",
                                                  .ingestion_mode = "live",
                                                  .result_path = "/data/bench-1/result.json"}),
        .parser_version = "google-trends-v1",
        .request_params = {{"keyword", "咖啡机"}},
        .artifacts = {},
        .datasets = {std::move(dataset)}};
  }();
  return doc;
}

void empty_tables() { connect()->execute("DELETE FROM collection_runs"); }

// A run and a dataset for the baselines' record rows; returns the dataset id.
std::int64_t baseline_dataset() {
  empty_tables();
  auto db = connect();
  db->execute(
      "INSERT INTO collection_runs (data_environment, source_system, source_job_id, producer_service, "
      "scenario, site, "
      "ingestion_mode, collection_status, request_params, parser_version) "
      "VALUES ('prod', 'google_trends', 'bench-1', 'mcp', 's', 'US', 'live', 'succeeded', '{}', 'v1')");
  db->execute(
      "INSERT INTO collection_datasets (run_id, dataset_code, dataset_name, source_sheet, columns_json) "
      "VALUES (?, 'main', 'main', 'main', '[]')",
      {static_cast<std::int64_t>(db->last_insert_id())});
  return static_cast<std::int64_t>(db->last_insert_id());
}

// The record rows the baselines write, as values in statement order.
std::vector<std::array<std::string, 5>> baseline_rows(std::int64_t dataset_id) {
  std::vector<std::array<std::string, 5>> rows;
  rows.reserve(RECORDS);
  for (const auto& r : document().datasets[0].records) {
    rows.push_back({std::to_string(dataset_id), std::to_string(r.row_number), r.business_key, r.record_hash,
                    write_json(r.payload, JsonForm::sorted_compact)});
  }
  return rows;
}

void record_rate(benchmark::State& state, const std::string& name, double seconds_total) {
  const double rate = RECORDS * static_cast<double>(state.iterations()) / seconds_total;
  state.counters["rows_per_s"] = rate;
  rates[name] = rate;
}

void BM_persist(benchmark::State& state) {
  const rowvault::MySqlCollectionRepository repository({.settings = settings(), .batch_size = BATCH_SIZE});
  const auto& doc = document();
  double total = 0;
  for (auto _ : state) {
    empty_tables();
    const auto started = Clock::now();
    repository.persist(doc);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  record_rate(state, "persist", total);
}

void BM_load_data_local_infile(benchmark::State& state) {
  const std::int64_t dataset_id = baseline_dataset();
  const fs::path file = work_dir / "records.tsv";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& row : baseline_rows(dataset_id)) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out << '\t';
        for (char c : row[i]) {
          if (c == '\\')
            out << "\\\\";
          else if (c == '\t')
            out << "\\t";
          else if (c == '\n')
            out << "\\n";
          else
            out << c;
        }
      }
      out << '\n';
    }
  }
  const std::string load = "LOAD DATA LOCAL INFILE '" + file.native() +
                           "' INTO TABLE collection_records CHARACTER SET utf8mb4 "
                           "(dataset_id, source_row_number, business_key, record_hash, payload)";
  double total = 0;
  for (auto _ : state) {
    connect()->execute("DELETE FROM collection_records");
    auto db = connect(true, true);
    const auto started = Clock::now();
    if (mysql_real_query(db->handle(), load.data(), load.size()) != 0) db->raise();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  record_rate(state, "load_data", total);
}

void BM_mysqldb_executemany(benchmark::State& state) {
  const std::int64_t dataset_id = baseline_dataset();
  const fs::path file = work_dir / "records.jsonl";
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& row : baseline_rows(dataset_id)) {
      out << write_json(Json{std::stoll(row[0]), std::stoll(row[1]), row[2], row[3], row[4]}) << '\n';
    }
  }
  ::setenv("TESSARO_BENCH_MYSQL_HOST", server.host.c_str(), 1);
  ::setenv("TESSARO_BENCH_MYSQL_PORT", std::to_string(server.port).c_str(), 1);
  ::setenv("TESSARO_BENCH_MYSQL_USER", server.user.c_str(), 1);
  ::setenv("TESSARO_BENCH_MYSQL_PASSWORD", server.password.c_str(), 1);
  ::setenv("TESSARO_BENCH_MYSQL_DATABASE", server.database.c_str(), 1);
  ::setenv("TESSARO_BENCH_BATCH_SIZE", std::to_string(BATCH_SIZE).c_str(), 1);
  const std::string command = "/usr/bin/python3 '" + std::string(TESSARO_SOURCE_DIR) +
                              "/bench/rowvault_executemany.py' '" + file.native() + "'";
  double total = 0;
  for (auto _ : state) {
    connect()->execute("DELETE FROM collection_records");
    const double seconds = std::stod(run_command(command));
    state.SetIterationTime(seconds);
    total += seconds;
  }
  record_rate(state, "executemany", total);
}

BENCHMARK(BM_persist)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_data_local_infile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mysqldb_executemany)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  find_server();
  work_dir = fs::temp_directory_path() / ("tessaro-bench-rowvault-" + std::to_string(::getpid()));
  fs::create_directories(work_dir);
  connect(false)->execute("CREATE DATABASE " + server.database + " CHARACTER SET utf8mb4");
  rowvault::MySqlCollectionRepository({.settings = settings()}).create_schema();
  (void)document();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  connect(false)->execute("DROP DATABASE " + server.database);
  fs::remove_all(work_dir);
  if (rates.contains("persist") && rates.contains("load_data")) {
    std::printf("persist / LOAD DATA LOCAL INFILE: %.2f (target >= 0.5)\n",
                rates["persist"] / rates["load_data"]);
  }
  if (rates.contains("persist") && rates.contains("executemany")) {
    std::printf("persist / MySQLdb executemany:    %.2f (target >= 2)\n",
                rates["persist"] / rates["executemany"]);
  }
  return 0;
}
