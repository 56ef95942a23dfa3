/*
 * Tests the live submitter, which takes a finished job's request and result and hands a
 * google_trends submission with mode "live" to the runtime, answering whether the outbox took it.
 * started builds and starts a runtime with an optional environment, and JOB is the call that every
 * test reuses.
 */
#include "tessaro/common/errors.h"
#include "tessaro/google_trends/harvestlink/harvestlink.h"

#include <gtest/gtest.h>

namespace tessaro::harvestlink {
namespace {

// A nullopt environment gives a runtime with no data environment, which the refusal test relies
// on.
std::shared_ptr<host::CollectionStorageRuntime> started(std::optional<std::string> environment) {
  auto runtime = std::make_shared<host::CollectionStorageRuntime>(
      host::CollectionStorageSettings{.enabled = true, .data_environment = std::move(environment)});
  runtime->start();
  return runtime;
}

const SubmitterCallOptions JOB{.request = {.scenario = "interest_over_time", .params = {{"keyword", "咖啡"}}},
                               .result = {.job_id = "gt-1", .geo = "US", .result_path = "/out/gt-1"}};

TEST(Submitter, HandsTheLiveSubmissionToTheRuntime) {
  const auto runtime = started("  prod\u3000");
  const GoogleTrendsCollectionSubmitter submit(runtime);
  EXPECT_TRUE(submit(JOB));
  const auto entries = runtime->outbox()->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].submission.fields(),
            (host::CollectionSubmissionFields{.source_system = "google_trends",
                                              .source_job_id = "gt-1",
                                              .producer_service = "mcp",
                                              .scenario = "interest_over_time",
                                              .site = "US",
                                              .data_environment = "prod",
                                              .ingestion_mode = "live",
                                              .result_path = "/out/gt-1"}));
  // A repeated submission is absorbed by the outbox and answered false.
  EXPECT_FALSE(submit(JOB));
}

// A missing environment and an empty job id throw ValueError, and an unstarted runtime throws
// RuntimeError. A disabled runtime answers false without throwing.
TEST(Submitter, RefusalsAndAnUnstartedRuntimeReachTheCaller) {
  EXPECT_THROW(GoogleTrendsCollectionSubmitter(started(std::nullopt))(JOB), ValueError);
  auto bad = JOB;
  bad.result.job_id = "";
  EXPECT_THROW(GoogleTrendsCollectionSubmitter(started("prod"))(bad), ValueError);

  const auto unstarted = std::make_shared<host::CollectionStorageRuntime>(
      host::CollectionStorageSettings{.enabled = true, .data_environment = "prod"});
  EXPECT_THROW(GoogleTrendsCollectionSubmitter{unstarted}(JOB), RuntimeError);

  const auto disabled = std::make_shared<host::CollectionStorageRuntime>(
      host::CollectionStorageSettings{.enabled = false, .data_environment = "prod"});
  EXPECT_FALSE(GoogleTrendsCollectionSubmitter{disabled}(JOB));
}

}  // namespace
}  // namespace tessaro::harvestlink
