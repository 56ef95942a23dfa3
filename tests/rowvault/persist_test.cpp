/*
 * Checks how rowvault writes a parsed collection to MySQL. The first tests call pure helpers
 * directly, with no server: JSON dumping, datetime normalisation to naive UTC, file URIs and
 * batching. PersistTest creates the schema on a fresh database as the migrator account, then
 * persists through the storage account. Every connection is wrapped in a RecordingConnection,
 * whose shared CallLog records calls and record batch sizes and can inject a failure or a hook
 * before each statement. snapshot() renders all four tables as text, so a failed store can be
 * shown to leave the earlier version untouched.
 */
#include "mysql_server.h"
#include "recording_connection.h"
#include "tessaro/shared/collection_storage/rowvault/rowvault_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <latch>
#include <limits>
#include <thread>

namespace tessaro::rowvault {
namespace {

using host::CollectionArtifact;
using host::CollectionDataset;
using host::CollectionRecord;
using host::CollectionSubmission;
using testing::CallLog;
using testing::RecordingConnection;

TEST(JsonDump, SortsKeysWithoutBlanksAndKeepsNonAscii) {
  const Json payload = {{"b", 1}, {"a", {1, 2.5, nullptr}}, {"c", "中"}};
  // Keys come out sorted at every level with no spaces after commas or colons. Numbers keep their
  // shortest form, and the Chinese character stays raw UTF-8 instead of becoming a backslash-u
  // escape.
  EXPECT_EQ(detail::_json_dump(payload), R"({"a":[1,2.5,null],"b":1,"c":"中"})");
  // A control byte with no short form becomes a six-character unicode escape, while newline, quote
  // and backslash use their two-character escapes.
  EXPECT_EQ(detail::_json_dump(Json("\x01\n\"\\")), R"("\u0001\n\"\\")");
  // NaN and infinity have no JSON form, so both throw ValueError instead of producing text.
  EXPECT_THROW(detail::_json_dump(Json{{"x", std::nan("")}}), ValueError);
  EXPECT_THROW(detail::_json_dump(Json::array({std::numeric_limits<double>::infinity()})), ValueError);
}

TEST(MySqlDatetime, ConvertsToNaiveUtc) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> stored;
  };
  // Worked cases: 08:30 at +08:00 and 00:30Z both land on 00:30 UTC. 00:30 at -02:00 moves forward
  // to 02:30 and keeps the six fraction digits. A text with no offset is taken as UTC, and a bare
  // date becomes midnight. An empty text and no text both give no value.
  const Case cases[] = {
      {"2024-05-01T08:30:00+08:00", "2024-05-01 00:30:00"},
      {"2024-05-01T00:30:00Z", "2024-05-01 00:30:00"},
      {"2024-05-01T00:30:00", "2024-05-01 00:30:00"},
      {"2024-05-01 00:30:00.123456-02:00", "2024-05-01 02:30:00.123456"},
      {"2024-05-01", "2024-05-01 00:00:00"},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = detail::_mysql_datetime(c.text);
    // Only a present result is formatted, so a missing one compares as nullopt. The streamed
    // input, or None, names the failing case.
    EXPECT_EQ(value ? std::optional(format_naive_datetime(value->value)) : std::nullopt, c.stored)
        << c.text.value_or("None");
  }
  EXPECT_THROW(detail::_mysql_datetime("01/05/2024"), ValueError);
}

TEST(FileUri, PercentEncodesEveryOtherByte) {
  EXPECT_EQ(detail::_file_uri("/data/jobs/a b.json"), "file:///data/jobs/a%20b.json");
  // Each UTF-8 byte of the Chinese characters is encoded in upper-case hex. Tilde, underscore,
  // hyphen and dot are kept as they are. A literal percent becomes %25 so it cannot be read as an
  // escape.
  EXPECT_EQ(detail::_file_uri("/d/趋势~_-.x%"), "file:///d/%E8%B6%8B%E5%8A%BF~_-.x%25");
  // A relative path has no URI form here and throws ValueError.
  EXPECT_THROW(detail::_file_uri("jobs/a.json"), ValueError);
}

TEST(Batches, CutsInOrderIntoListsOfTheSize) {
  // Cases: 1001 values in batches of 500 leave a last batch of 1. Size 1 gives one batch per
  // value. No values give no call at all. An exact multiple adds no empty trailing batch.
  for (auto [count, size, expected] : {std::tuple{1001, 500, std::vector<std::size_t>{500, 500, 1}},
                                       {3, 1, {1, 1, 1}},
                                       {0, 5, {}},
                                       {4, 4, {4}}}) {
    std::vector<std::size_t> sizes;
    std::int64_t next = 0;
    // Passing a lazy transform view rather than a vector shows that _batches accepts any range of
    // Params.
    auto values =
        std::views::iota(0, count) | std::views::transform([](int i) { return Params{std::int64_t{i}}; });
    detail::_batches(values, size, [&](std::span<const Params> batch) {
      sizes.push_back(batch.size());
      // next keeps counting across calls, so values must arrive in order, with none repeated or
      // skipped between batches.
      for (const auto& p : batch) EXPECT_EQ(std::get<std::int64_t>(p[0]), next++);
    });
    EXPECT_EQ(sizes, expected);
  }
}

// Both timestamps name 2024-05-01 00:30 UTC in different offsets. The default job id is shared, so
// repeated stores hit the same run.
CollectionSubmission submission(std::string job_id = "job-1") {
  return CollectionSubmission({.source_system = "google_trends",
                               .source_job_id = std::move(job_id),
                               .producer_service = "mcp",
                               .scenario = "interest_over_time",
                               .site = "US",
                               .data_environment = "prod",
                               .ingestion_mode = "live",
                               .result_path = "/data/job-1/result.json",
                               .started_at = "2024-05-01T08:30:00+08:00",
                               .completed_at = "2024-05-01T00:30:00Z"});
}

// Records are numbered from 1, with business key code:i and a fixed 64-character hash. The date
// cycles through days 1 to 28 by i % 28 + 1 with no zero padding, so record 1 gets 2024-05-2. A
// count of 0 gives a dataset without records.
CollectionDataset dataset(std::string code, int records) {
  CollectionDataset d{.dataset_code = code,
                      .dataset_name = "趋势 " + code,
                      .source_sheet = "main",
                      .columns = {{"日期", "date"}, {"热度", "value"}}};
  for (int i = 1; i <= records; ++i) {
    d.records.push_back(
        CollectionRecord{.row_number = i,
                         .business_key = code + ":" + std::to_string(i),
                         .record_hash = std::string(64, 'a'),
                         .payload = {{"date", "2024-05-" + std::to_string(i % 28 + 1)}, {"value", i}}});
  }
  return d;
}

// The artifact path contains a space to exercise URI encoding. Callers pass another parser_version
// to tell a later store apart from the first one.
host::ParsedCollection document(std::vector<CollectionDataset> datasets, std::string parser_version = "v1") {
  return host::ParsedCollection{
      .submission = submission(),
      .parser_version = std::move(parser_version),
      .request_params = {{"keyword", "咖啡"}, {"geo", "US"}},
      .artifacts = {CollectionArtifact{"result", "result.json", "/data/jobs/a b.json", "application/json", 42,
                                       std::string(64, 'b')}},
      .datasets = std::move(datasets)};
}

class PersistTest : public testing::MySqlTest {
 protected:
  void SetUp() override {
    testing::MySqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The schema is created once per test through the default migrator settings. Repositories from
    // repository() then write through the storage account.
    MySqlCollectionRepository({.settings = settings()}).create_schema();
  }

  // The storage account's repository, through a recording connection.
  MySqlCollectionRepository repository(std::shared_ptr<CallLog> log = std::make_shared<CallLog>(),
                                       std::int64_t batch_size = 500) {
    const auto s = settings("storage");
    // The factory captures s and log by value because the returned repository outlives this call.
    // Each connection it opens is a real one from _connect, wrapped so its calls and batch sizes
    // land in the shared log.
    return MySqlCollectionRepository({.settings = s, .batch_size = batch_size, .connect_factory = [s, log] {
                                        return std::make_unique<RecordingConnection>(detail::_connect(s),
                                                                                     log);
                                      }});
  }

  // Everything stored, ids left out, as one comparable text per table.
  std::vector<std::string> snapshot() {
    // Ids are left out and persistence_completed_at is reduced to IS NULL, so the text depends
    // only on content. Records are tied to their dataset by code through the join.
    auto db = admin();
    std::vector<std::string> out;
    for (const char* query :
         {"SELECT data_environment, source_system, source_job_id, producer_service, scenario, site, "
          "ingestion_mode, "
          "collection_status, request_params, parser_version, source_row_count, started_at, completed_at, "
          "persistence_completed_at IS NULL FROM collection_runs ORDER BY id",
          "SELECT artifact_type, filename, storage_uri, mime_type, size_bytes, sha256 FROM "
          "collection_artifacts "
          "ORDER BY id",
          "SELECT dataset_code, dataset_name, source_sheet, columns_json, row_count FROM collection_datasets "
          "ORDER BY id",
          "SELECT d.dataset_code, r.source_row_number, r.business_key, r.record_hash, r.payload FROM "
          "collection_records r "
          "JOIN collection_datasets d ON d.id = r.dataset_id ORDER BY r.id"}) {
      std::string text;
      for (const auto& row : db->execute(query)) {
        for (const auto& value : row.values()) {
          // NULL, text and datetimes are written out by hand, and every other alternative goes
          // through std::to_string. Each value ends with a bar and each row with a newline, so an
          // empty table gives an empty string.
          std::visit(
              [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                  text += "NULL";
                } else if constexpr (std::is_same_v<T, std::string>) {
                  text += v;
                } else if constexpr (std::is_same_v<T, mysql::DateTime>) {
                  text += format_naive_datetime(v.value);
                } else {
                  text += std::to_string(v);
                }
              },
              value);
          text += '|';
        }
        text += '\n';
      }
      out.push_back(text);
    }
    return out;
  }

  std::int64_t count(const std::string& table) {
    // COUNT(*) is read from the first column as a 64-bit integer.
    return std::get<std::int64_t>(admin()->query_one("SELECT COUNT(*) AS n FROM " + table)->at(0));
  }
};

TEST_F(PersistTest, AFirstStoreWritesTheRunAndItsContent) {
  auto log = std::make_shared<CallLog>();
  repository(log).persist(document({dataset("a", 3), dataset("empty", 0)}));
  // The log shows one transaction: a single cursor, then commit and close, with no rollback.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"cursor", "cursor.close", "commit", "close"}));
  // Three records fit in one batch, and the empty dataset adds no batch at all.
  EXPECT_EQ(log->record_batch_sizes, std::vector<std::size_t>{3});

  auto db = admin();
  const auto run = db->query_one(
      "SELECT collection_status, source_row_count, request_params, started_at, completed_at, "
      "persistence_completed_at FROM collection_runs");
  ASSERT_TRUE(run);
  EXPECT_EQ(std::get<std::string>((*run)["collection_status"]), "succeeded");
  EXPECT_EQ(std::get<std::int64_t>((*run)["source_row_count"]), 3);
  // The request parameters are stored as sorted, compact JSON.
  EXPECT_EQ(std::get<std::string>((*run)["request_params"]), R"({"geo":"US","keyword":"咖啡"})");
  // Both input timestamps were normalised to the same naive UTC instant.
  EXPECT_EQ(format_naive_datetime(std::get<mysql::DateTime>((*run)["started_at"]).value),
            "2024-05-01 00:30:00");
  EXPECT_EQ(format_naive_datetime(std::get<mysql::DateTime>((*run)["completed_at"]).value),
            "2024-05-01 00:30:00");
  EXPECT_TRUE(std::holds_alternative<mysql::DateTime>((*run)["persistence_completed_at"]));

  const auto datasets =
      db->execute("SELECT dataset_code, columns_json, row_count FROM collection_datasets ORDER BY id");
  ASSERT_EQ(datasets.size(), 2u);
  // Each column pair is written as an object with sorted keys, so key comes before name.
  EXPECT_EQ(std::get<std::string>(datasets[0]["columns_json"]),
            R"([{"key":"date","name":"日期"},{"key":"value","name":"热度"}])");
  EXPECT_EQ(std::get<std::int64_t>(datasets[0]["row_count"]), 3);
  EXPECT_EQ(std::get<std::int64_t>(datasets[1]["row_count"]), 0);
  EXPECT_EQ(std::get<std::string>(db->query_one("SELECT storage_uri FROM collection_artifacts")->at(0)),
            "file:///data/jobs/a%20b.json");
}

TEST_F(PersistTest, StoringAgainReplacesTheContentUnderTheSameRun) {
  repository().persist(document({dataset("a", 2), dataset("b", 2)}));
  // The run id is saved to show that the second store updates this row instead of inserting a new
  // one.
  const auto first_id = std::get<std::int64_t>(admin()->query_one("SELECT id FROM collection_runs")->at(0));

  auto second = document({dataset("c", 1)}, "v2");
  // Same source system, job id and environment, but every other descriptive field changes and no
  // start or completion time is given.
  second.submission = CollectionSubmission({.source_system = "google_trends",
                                            .source_job_id = "job-1",
                                            .producer_service = "backfill-worker",
                                            .scenario = "related_queries",
                                            .site = "JP",
                                            .data_environment = "prod",
                                            .ingestion_mode = "backfill",
                                            .result_path = "/x/result.json"});
  second.request_params = {{"keyword", "茶"}};
  second.artifacts.clear();
  repository().persist(second);

  const auto run = admin()->query_one(
      "SELECT id, producer_service, scenario, site, ingestion_mode, request_params, parser_version, "
      "source_row_count, started_at, completed_at FROM collection_runs");
  EXPECT_EQ(count("collection_runs"), 1);
  EXPECT_EQ(std::get<std::int64_t>((*run)["id"]), first_id);
  EXPECT_EQ(std::get<std::string>((*run)["producer_service"]), "backfill-worker");
  EXPECT_EQ(std::get<std::string>((*run)["scenario"]), "related_queries");
  EXPECT_EQ(std::get<std::string>((*run)["site"]), "JP");
  EXPECT_EQ(std::get<std::string>((*run)["ingestion_mode"]), "backfill");
  EXPECT_EQ(std::get<std::string>((*run)["request_params"]), R"({"keyword":"茶"})");
  EXPECT_EQ(std::get<std::string>((*run)["parser_version"]), "v2");
  EXPECT_EQ(std::get<std::int64_t>((*run)["source_row_count"]), 1);
  // The absent times overwrite the earlier ones with NULL instead of leaving them in place.
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*run)["started_at"]));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*run)["completed_at"]));
  // The earlier artifacts, datasets and (through the cascade) records are gone.
  EXPECT_EQ(count("collection_artifacts"), 0);
  EXPECT_EQ(count("collection_datasets"), 1);
  EXPECT_EQ(count("collection_records"), 1);
}

TEST_F(PersistTest, RecordsGoInBatchesOfTheBatchSize) {
  auto log = std::make_shared<CallLog>();
  repository(log).persist(document({dataset("a", 1001), dataset("b", 1001)}));
  // Batches do not cross datasets: each dataset of 1001 records goes as 500, 500 and 1.
  EXPECT_EQ(log->record_batch_sizes, (std::vector<std::size_t>{500, 500, 1, 500, 500, 1}));
  EXPECT_EQ(count("collection_records"), 2002);
  // The run's row count is the sum over both datasets.
  EXPECT_EQ(std::get<std::int64_t>(admin()->query_one("SELECT source_row_count FROM collection_runs")->at(0)),
            2002);
  const auto counts = admin()->execute("SELECT row_count FROM collection_datasets ORDER BY id");
  for (const auto& row : counts) EXPECT_EQ(std::get<std::int64_t>(row.at(0)), 1001);
}

TEST_F(PersistTest, AFailureOnTheThirdBatchLeavesTheEarlierVersion) {
  repository().persist(document({dataset("a", 4)}));
  const auto before = snapshot();

  auto log = std::make_shared<CallLog>();
  // The recording connection throws on the third record batch. 1200 records at 500 per batch would
  // go as 500, 500 and 200, so the third batch is recorded and then fails.
  log->fail_record_batch = 3;
  EXPECT_THROW(repository(log, 500).persist(document({dataset("b", 1200)}, "v2")), std::runtime_error);
  EXPECT_EQ(log->record_batch_sizes.size(), 3u);
  // The failure ends in rollback and close instead of commit.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"cursor", "cursor.close", "rollback", "close"}));
  // The earlier run, its dataset and its four records remain exactly as before. The deletes and
  // the first two batches were therefore undone.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PersistTest, ValuesThatCannotBeStoredFailTheWholeCall) {
  repository().persist(document({dataset("a", 2)}));
  const auto before = snapshot();
  struct Case {
    const char* what;
    void (*edit)(host::ParsedCollection&);
  };
  // Each case spoils one value of an otherwise valid second store: a NaN in a record payload, an
  // infinite request parameter, or a relative artifact path.
  const Case cases[] = {
      {"NaN in a payload", [](auto& d) { d.datasets[0].records[1].payload["value"] = std::nan(""); }},
      {"infinity in the request",
       [](auto& d) { d.request_params["x"] = std::numeric_limits<double>::infinity(); }},
      {"relative artifact path", [](auto& d) { d.artifacts[0].path = "jobs/a.json"; }},
  };
  for (const auto& c : cases) {
    auto changed = document({dataset("z", 3)}, "v2");
    c.edit(changed);
    auto log = std::make_shared<CallLog>();
    EXPECT_THROW(repository(log).persist(changed), ValueError) << c.what;
    // The connection is closed even when the store throws.
    EXPECT_EQ(log->calls.back(), "close") << c.what;
    // Nothing of the rejected version reaches the tables, not even the run row's fields.
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

TEST_F(PersistTest, NanInAFirstStoreWritesNothing) {
  auto doc = document({dataset("a", 2)});
  doc.datasets[0].records[0].payload["value"] = std::nan("");
  EXPECT_THROW(repository().persist(doc), ValueError);
  // A rejected first store leaves neither a run row nor a dataset behind.
  EXPECT_EQ(count("collection_runs"), 0);
  EXPECT_EQ(count("collection_datasets"), 0);
}

TEST_F(PersistTest, ChineseAndFourByteCharactersRoundTrip) {
  auto doc = document({dataset("a", 1)});
  // The emoji are four-byte UTF-8 characters, and they must come back unchanged in names, keys and
  // JSON payloads.
  doc.datasets[0].dataset_name = "谷歌趋势 😀";
  doc.datasets[0].records[0].payload = {{"query", "咖啡 ☕ 😀"}, {"value", 1}};
  doc.datasets[0].records[0].business_key = "咖啡😀";
  repository().persist(doc);
  const auto row = admin()->query_one(
      "SELECT d.dataset_name, r.business_key, r.payload FROM collection_records r "
      "JOIN collection_datasets d ON d.id = r.dataset_id");
  EXPECT_EQ(std::get<std::string>((*row)["dataset_name"]), "谷歌趋势 😀");
  EXPECT_EQ(std::get<std::string>((*row)["business_key"]), "咖啡😀");
  // The payload is stored with sorted keys and with the non-ASCII text unescaped.
  EXPECT_EQ(std::get<std::string>((*row)["payload"]), R"({"query":"咖啡 ☕ 😀","value":1})");
}

TEST_F(PersistTest, TwoThreadsStoringOneJobLeaveOneRunWithTheLastCommit) {
  // The second writer starts once the first holds the run row, and the first waits before its
  // commit until the second has sent its run upsert, which then waits on the first's row lock:
  // the second always commits last.
  std::latch first_upserted(1);
  std::latch second_started(1);
  auto first_log = std::make_shared<CallLog>();
  // The first writer deletes artifacts after its run upsert. Reaching that statement means the
  // first transaction already holds the run row.
  first_log->before_execute = [&](std::string_view statement) {
    if (statement.starts_with("DELETE FROM collection_artifacts")) first_upserted.count_down();
  };
  auto second_log = std::make_shared<CallLog>();
  second_log->before_execute = [&](std::string_view statement) {
    // This fires just before the second writer sends its run upsert, which then blocks on the
    // first writer's row lock.
    if (statement.starts_with("INSERT INTO collection_runs")) second_started.count_down();
  };
  const auto s = settings("storage");
  // This repository is built by hand instead of through repository() so that its connection can
  // override commit.
  const MySqlCollectionRepository first({.settings = s, .connect_factory = [&] {
                                           struct WaitingConnection final : RecordingConnection {
                                             using RecordingConnection::RecordingConnection;
                                             std::latch* latch = nullptr;
                                             void commit() override {
                                               // Waits until the second writer is about to send its
                                               // upsert. It then sleeps 50 ms so that statement can
                                               // reach the server and block before this commit
                                               // releases the lock.
                                               latch->wait();
                                               std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                               RecordingConnection::commit();
                                             }
                                           };
                                           auto connection = std::make_unique<WaitingConnection>(
                                               detail::_connect(s), first_log);
                                           // The latch is set after construction, and commit
                                           // dereferences it, so it must be set before the
                                           // repository commits.
                                           connection->latch = &second_started;
                                           return connection;
                                         }});
  // Thread b waits for the first writer's upsert before starting, so the second store always runs
  // behind the first.
  std::thread a([&] { first.persist(document({dataset("first", 3)}, "first")); });
  std::thread b([&] {
    first_upserted.wait();
    repository(second_log).persist(document({dataset("second", 2)}, "second"));
  });
  a.join();
  b.join();
  EXPECT_EQ(count("collection_runs"), 1);
  // The second writer committed last, so its parser version and content replaced the first's.
  EXPECT_EQ(std::get<std::string>(admin()->query_one("SELECT parser_version FROM collection_runs")->at(0)),
            "second");
  EXPECT_EQ(count("collection_datasets"), 1);
  EXPECT_EQ(count("collection_records"), 2);
}

}  // namespace
}  // namespace tessaro::rowvault
