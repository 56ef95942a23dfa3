// One Google Trends result from the disk to MySQL: the live submitter and the back-fill put
// jobs into the storage runtime's outbox, the runtime's worker parses them with the
// registered Google Trends source and the repository stores them.

#include "mysql_server.h"
#include "tessaro/google_trends/harvestlink/harvestlink.h"
#include "tessaro/google_trends/harvestreader/harvestreader.h"
#include "tessaro/shared/collection_storage/rowvault/rowvault.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Writes two Google Trends job folders, gt-1 and gt-2, under a temporary directory. Each folder
// holds a result.json with two data rows and the xlsx export that result names.
class PipelineTest : public testing::MySqlTest {
 protected:
  void SetUp() override {
    testing::MySqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* job : {"gt-1", "gt-2"}) {
      fs::create_directories(out_ / job);
      const Json result = {
          {"job_id", job},
          {"scenario", "interest_over_time"},
          {"geo", "US"},
          {"params", {{"keyword", "咖啡"}}},
          {"export", {{"format", "xlsx"}, {"path", "trend.xlsx"}}},
          {"data", {{{"date", "2025-03-01"}, {"value", 42}}, {{"date", "2025-03-02"}, {"value", 40}}}}};
      std::ofstream(out_ / job / "result.json") << result.dump();
      std::ofstream(out_ / job / "trend.xlsx") << "xlsx";
    }
  }
  tests::TempDir temp_{"pipeline"};
  // out_ is initialised from temp_. This works only because temp_ is declared first and members
  // initialise in declaration order.
  const fs::path out_ = temp_.path();
};

TEST_F(PipelineTest, LiveAndBackfilledJobsReachTheTables) {
  const rowvault::MySqlCollectionRepository repository({.settings = settings()});
  // The schema is created as the migrator, while storage later goes through the storage account.
  repository.create_schema();

  auto runtime = std::make_shared<host::CollectionStorageRuntime>(
      host::CollectionStorageSettings{.enabled = true, .data_environment = "prod"});
  runtime->start();
  auto reconciler = std::make_shared<harvestlink::GoogleTrendsCollectionReconciler>(
      harvestlink::GoogleTrendsCollectionReconcilerOptions{
          .output_dir = out_, .data_environment = "prod", .outbox = runtime->outbox()});
  // The reconciler scans out_ and queues what it finds into the runtime's outbox.
  runtime->register_source(std::make_shared<harvestreader::GoogleTrendsCollectionParser>(), reconciler);

  const harvestlink::GoogleTrendsCollectionSubmitter submit(runtime);
  // gt-1 goes in as a live submission, and its request carries only the scenario.
  EXPECT_TRUE(submit({.request = {.scenario = "interest_over_time"},
                      .result = {.job_id = "gt-1", .geo = "US", .result_path = (out_ / "gt-1").native()}}));
  // With a cutover far in the past, reconcile finds only gt-2, the job not yet submitted live. Its
  // submissions are then queued by hand.
  const auto batch = runtime->source("google_trends")
                         ->reconcile({.cutover_at = "2000-01-01T00:00:00Z", .cursor = 0, .limit = 10});
  ASSERT_EQ(batch.submissions.size(), 1u);
  EXPECT_EQ(batch.submissions[0].source_job_id(), "gt-2");
  for (const auto& s : batch.submissions) runtime->submit(s);

  const rowvault::MySqlCollectionRepository storage({.settings = settings("storage")});
  // The worker parses every queued job and hands each document to the storage repository. The
  // count of two covers the live job and the back-filled job.
  EXPECT_EQ(runtime->process_pending([&](const host::ParsedCollection& d) { storage.persist(d); }), 2u);

  auto db = admin();
  const auto runs = db->execute(
      "SELECT source_job_id, parser_version, source_row_count, completed_at FROM collection_runs ORDER BY "
      "source_job_id");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["source_job_id"], mysql::Value(std::string("gt-1")));
  EXPECT_EQ(runs[0]["parser_version"], mysql::Value(std::string("google-trends-v1")));
  EXPECT_EQ(runs[0]["source_row_count"], mysql::Value(std::int64_t{2}));
  // The live job stores no completion time, while the back-filled one gets one.
  EXPECT_EQ(runs[0]["completed_at"], mysql::Value(nullptr));
  EXPECT_TRUE(std::holds_alternative<mysql::DateTime>(runs[1]["completed_at"]));
  const auto mime =
      db->query_one("SELECT mime_type FROM collection_artifacts WHERE artifact_type = 'export' LIMIT 1");
  EXPECT_EQ((*mime)["mime_type"],
            mysql::Value(std::string("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")));
  // Two data rows per job give four records in total.
  EXPECT_EQ(std::get<std::int64_t>(db->query_one("SELECT COUNT(*) FROM collection_records")->at(0)), 4);
}

}  // namespace
}  // namespace tessaro
