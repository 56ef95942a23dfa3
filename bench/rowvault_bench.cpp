// Persisting one collection document of 100 000 records (12 columns, Chinese text) into the
// test MariaDB, against two baselines that write the same record rows on the same server:
// LOAD DATA LOCAL INFILE of a prepared file, and Python's MySQLdb executemany with the same
// batch size.
//
// The writers run in rounds, each once per round, in an order that alternates: persist,
// LOAD DATA, executemany in even rounds and the reverse in odd ones, so that no writer always
// runs first or always after the same one. Before each writer, outside its timing, the
// collection tables are emptied by TRUNCATE, which leaves the server no rows to purge, and
// the purge of what earlier writers committed is waited out. After each writer, again
// outside its timing, the rows it left are checked against the first writer's: writers that
// stored different rows compare nothing, and the bench stops.
//
// Each writer's run in each round is one benchmark, registered in the order they run. Each
// pair of rounds (one in each order) gives one ratio of persist's rate to each baseline's;
// the summary prints the median of these ratios and their range.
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

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tessaro;
using Clock = std::chrono::steady_clock;

constexpr int RECORDS = 100'000;
constexpr int BATCH_SIZE = 500;
// Rounds come in pairs, one in each order of the writers.
constexpr int ROUND_PAIRS = 3;
// The dataset the baselines' record rows belong to; the prepared files carry its id.
constexpr std::int64_t BASELINE_DATASET_ID = 1;

enum class Writer { persist, load_data, executemany };
constexpr std::array<Writer, 3> WRITERS = {Writer::persist, Writer::load_data, Writer::executemany};

const char* name(Writer writer) {
  switch (writer) {
    case Writer::persist:
      return "persist";
    case Writer::load_data:
      return "load_data_local_infile";
    case Writer::executemany:
      return "mysqldb_executemany";
  }
  return "?";
}

struct Server {
  std::string host;
  unsigned port = 0;
  std::string user, password;
  std::string database;
};

Server server;
fs::path work_dir;
fs::path tsv_file, jsonl_file;
std::map<std::pair<Writer, int>, double> seconds_taken;  // by writer and round
// The record rows the first writer left, which every other writer must leave too.
std::optional<std::string> reference_rows;
std::string reference_writer;
// Why the bench stopped, once a check has failed.
std::string failure;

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
  // For the MySQLdb baseline.
  ::setenv("TESSARO_BENCH_MYSQL_HOST", server.host.c_str(), 1);
  ::setenv("TESSARO_BENCH_MYSQL_PORT", std::to_string(server.port).c_str(), 1);
  ::setenv("TESSARO_BENCH_MYSQL_USER", server.user.c_str(), 1);
  ::setenv("TESSARO_BENCH_MYSQL_PASSWORD", server.password.c_str(), 1);
  ::setenv("TESSARO_BENCH_MYSQL_DATABASE", server.database.c_str(), 1);
  ::setenv("TESSARO_BENCH_BATCH_SIZE", std::to_string(BATCH_SIZE).c_str(), 1);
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

// Waits until InnoDB has purged everything committed so far (its history list is empty), so
// that no writer's time holds the clean-up after another.
void wait_for_purge(mysql::Connection& db) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  for (;;) {
    const auto row = db.query_one(
        "SELECT VARIABLE_VALUE AS n FROM information_schema.GLOBAL_STATUS "
        "WHERE VARIABLE_NAME = 'INNODB_HISTORY_LIST_LENGTH'");
    const long long length = row ? std::stoll(std::get<std::string>((*row)["n"])) : -1;
    if (length == 0) return;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_rowvault: the server's purge did not finish (history list length %lld)\n",
                   length);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Empties the collection tables. TRUNCATE drops and recreates them, so no deleted rows are
// left for the server to purge, and ids start again at 1.
void empty_tables(mysql::Connection& db) {
  db.execute("SET FOREIGN_KEY_CHECKS = 0");
  for (const char* table :
       {"collection_records", "collection_datasets", "collection_artifacts", "collection_runs"}) {
    db.execute(std::string("TRUNCATE TABLE ") + table);
  }
  db.execute("SET FOREIGN_KEY_CHECKS = 1");
}

// The run and the dataset that the baselines' record rows belong to.
void baseline_dataset(mysql::Connection& db) {
  db.execute(
      "INSERT INTO collection_runs (data_environment, source_system, source_job_id, producer_service, "
      "scenario, site, ingestion_mode, collection_status, request_params, parser_version) "
      "VALUES ('prod', 'google_trends', 'bench-1', 'mcp', 's', 'US', 'live', 'succeeded', '{}', 'v1')");
  db.execute(
      "INSERT INTO collection_datasets (id, run_id, dataset_code, dataset_name, source_sheet, columns_json) "
      "VALUES (?, ?, 'main', 'main', 'main', '[]')",
      {BASELINE_DATASET_ID, static_cast<std::int64_t>(db.last_insert_id())});
}

// The record rows the baselines write, as values in statement order.
std::vector<std::array<std::string, 5>> baseline_rows() {
  std::vector<std::array<std::string, 5>> rows;
  rows.reserve(RECORDS);
  for (const auto& r : document().datasets[0].records) {
    rows.push_back({std::to_string(BASELINE_DATASET_ID), std::to_string(r.row_number), r.business_key,
                    r.record_hash, write_json(r.payload, JsonForm::sorted_compact)});
  }
  return rows;
}

// The baselines' inputs: a tab-separated file for LOAD DATA, JSON lines for MySQLdb.
void write_baseline_files() {
  tsv_file = work_dir / "records.tsv";
  jsonl_file = work_dir / "records.jsonl";
  std::ofstream tsv(tsv_file, std::ios::binary);
  std::ofstream jsonl(jsonl_file, std::ios::binary);
  for (const auto& row : baseline_rows()) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) tsv << '\t';
      for (char c : row[i]) {
        if (c == '\\')
          tsv << "\\\\";
        else if (c == '\t')
          tsv << "\\t";
        else if (c == '\n')
          tsv << "\\n";
        else
          tsv << c;
      }
    }
    tsv << '\n';
    jsonl << write_json(Json{std::stoll(row[0]), std::stoll(row[1]), row[2], row[3], row[4]}) << '\n';
  }
}

// What a writer left in collection_records, whatever the ids and the order of the rows: the
// number of rows and the sum of a 60-bit hash of each row's values.
std::string stored_rows() {
  const auto row = connect()->query_one(
      "SELECT CONCAT(COUNT(*), ' rows, hash sum ', COALESCE(SUM(CAST(CONV(LEFT(SHA2(CONCAT_WS(CHAR(31), "
      "source_row_number, business_key, record_hash, payload), 256), 15), 16, 10) AS UNSIGNED)), 0)) AS "
      "rows_digest "
      "FROM collection_records");
  return std::get<std::string>((*row)["rows_digest"]);
}

// Checks that `writer` left the same rows as the first writer did.
void check_rows(Writer writer, int round) {
  const std::string rows = stored_rows();
  const std::string who = std::string(name(writer)) + " in round " + std::to_string(round);
  if (!rows.starts_with(std::to_string(RECORDS) + " rows,")) {
    failure = who + " left " + rows + ", not " + std::to_string(RECORDS) + " rows";
  } else if (!reference_rows) {
    reference_rows = rows;
    reference_writer = who;
  } else if (rows != *reference_rows) {
    failure = who + " left other rows (" + rows + ") than " + reference_writer + " (" + *reference_rows + ")";
  }
}

// Empties the tables, adds what `writer` writes into, and waits out the purge.
void prepare(Writer writer) {
  auto db = connect();
  empty_tables(*db);
  if (writer != Writer::persist) baseline_dataset(*db);
  wait_for_purge(*db);
}

// Runs `writer` once on prepared tables and returns the seconds its writing took.
double write_once(Writer writer) {
  prepare(writer);
  switch (writer) {
    case Writer::persist: {
      const rowvault::MySqlCollectionRepository repository(
          {.settings = settings(), .batch_size = BATCH_SIZE});
      const auto started = Clock::now();
      repository.persist(document());
      return std::chrono::duration<double>(Clock::now() - started).count();
    }
    case Writer::load_data: {
      const std::string load = "LOAD DATA LOCAL INFILE '" + tsv_file.native() +
                               "' INTO TABLE collection_records CHARACTER SET utf8mb4 "
                               "(dataset_id, source_row_number, business_key, record_hash, payload)";
      auto db = connect(true, true);
      const auto started = Clock::now();
      if (mysql_real_query(db->handle(), load.data(), load.size()) != 0) db->raise();
      return std::chrono::duration<double>(Clock::now() - started).count();
    }
    case Writer::executemany: {
      // The script times its inserts and the commit itself, without its start and its reading.
      return std::stod(run_command("/usr/bin/python3 '" + std::string(TESSARO_SOURCE_DIR) +
                                   "/bench/rowvault_executemany.py' '" + jsonl_file.native() + "'"));
    }
  }
  return 0;
}

void BM_writer(benchmark::State& state, Writer writer, int round) {
  if (!failure.empty()) state.SkipWithError("an earlier check of the stored rows failed");
  for (auto _ : state) {
    const double seconds = write_once(writer);
    state.SetIterationTime(seconds);
    seconds_taken[{writer, round}] = seconds;
    state.counters["rows_per_s"] = RECORDS / seconds;
  }
  if (state.error_occurred()) return;
  check_rows(writer, round);
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// persist's rate over `baseline`'s, one ratio per pair of rounds.
std::vector<double> pair_ratios(Writer baseline) {
  std::vector<double> ratios;
  for (int pair = 0; pair < ROUND_PAIRS; ++pair) {
    double persist = 0, other = 0;
    for (int round : {2 * pair, 2 * pair + 1}) {
      persist += seconds_taken.at({Writer::persist, round});
      other += seconds_taken.at({baseline, round});
    }
    ratios.push_back(other / persist);
  }
  return ratios;
}

void print_ratio(const char* label, Writer baseline, const char* target) {
  const auto ratios = pair_ratios(baseline);
  std::string each;
  for (double r : ratios) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.2f", each.empty() ? "" : " ", r);
    each += text;
  }
  std::printf("%s %.2f, median of %zu pairs of rounds (%s; target %s)\n", label, median(ratios),
              ratios.size(), each.c_str(), target);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  find_server();
  work_dir = fs::temp_directory_path() / ("tessaro-bench-rowvault-" + std::to_string(::getpid()));
  fs::create_directories(work_dir);
  connect(false)->execute("CREATE DATABASE " + server.database + " CHARACTER SET utf8mb4");
  rowvault::MySqlCollectionRepository({.settings = settings()}).create_schema();
  write_baseline_files();

  for (int round = 0; round < 2 * ROUND_PAIRS; ++round) {
    auto order = WRITERS;
    if (round % 2) std::reverse(order.begin(), order.end());
    for (const Writer writer : order) {
      benchmark::RegisterBenchmark((std::string(name(writer)) + "/round:" + std::to_string(round)).c_str(),
                                   BM_writer, writer, round)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  connect(false)->execute("DROP DATABASE " + server.database);
  fs::remove_all(work_dir);
  if (!failure.empty()) {
    std::fprintf(stderr, "bench_rowvault: the writers did not store the same rows: %s\n", failure.c_str());
    return 1;
  }
  if (seconds_taken.size() != WRITERS.size() * 2 * ROUND_PAIRS) return 0;  // a filtered run
  std::printf("every writer stored the same rows: %s\n", reference_rows->c_str());
  print_ratio("persist / LOAD DATA LOCAL INFILE:", Writer::load_data, ">= 0.5");
  print_ratio("persist / MySQLdb executemany:   ", Writer::executemany, ">= 2");
  return 0;
}
