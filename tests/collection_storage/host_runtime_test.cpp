/*
 * Checks the host-side collection storage. A CollectionSubmission checks its fields when it is
 * built and throws a ValueError naming the field that failed. A CollectionStorageRuntime must be
 * started before submit(); once started, its outbox holds one entry per source system, job id and
 * data environment. Parser and reconciler pairs registered under one source name handle the
 * outbox's pending entries through process_pending(). The tests build valid fields with fields(),
 * change one thing, then check the thrown error, the return values, the outbox entries and their
 * states, or the log of registration calls.
 */
#include "tessaro/common/errors.h"
#include "tessaro/shared/collection_storage/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::host {
namespace {

// Every field here passes validation, so each test changes only what it means to check. Job id and
// environment are parameters because, with source_system, they form the outbox key.
CollectionSubmissionFields fields(std::string job_id = "job-1", std::string env = "prod") {
  // completed_at and started_at stay unset here; DataEnvironmentAndTimes shows that an unset
  // started_at reads back as std::nullopt.
  return {.source_system = "google_trends",
          .source_job_id = std::move(job_id),
          .producer_service = "mcp",
          .scenario = "interest_over_time",
          .site = "US",
          .data_environment = std::move(env),
          .ingestion_mode = "live",
          .result_path = "/data/job-1/result.json"};
}

// Each case breaks one field of an otherwise valid submission. The refused forms include a name
// with a capital and a space, a 192-character job id, a newline or a byte that is not UTF-8, a
// 33-character site, upper-case "LIVE" and a slash-style date.
TEST(CollectionSubmission, RefusesInvalidFields) {
  struct Case {
    const char* name;
    // A captureless generic lambda converts to this pointer type, which fixes its auto& parameter
    // to CollectionSubmissionFields&.
    void (*edit)(CollectionSubmissionFields&);
  };
  const Case cases[] = {
      {"source_system", [](auto& f) { f.source_system = "Google Trends"; }},
      {"source_system", [](auto& f) { f.source_system = ""; }},
      {"source_job_id", [](auto& f) { f.source_job_id = ""; }},
      {"source_job_id", [](auto& f) { f.source_job_id = std::string(192, 'x'); }},
      {"source_job_id", [](auto& f) { f.source_job_id = "a\nb"; }},
      {"source_job_id", [](auto& f) { f.source_job_id = "\xff"; }},
      {"scenario", [](auto& f) { f.scenario = ""; }},
      {"site", [](auto& f) { f.site = std::string(33, 'x'); }},
      {"ingestion_mode", [](auto& f) { f.ingestion_mode = "LIVE"; }},
      {"result_path", [](auto& f) { f.result_path = ""; }},
      {"completed_at", [](auto& f) { f.completed_at = "01/05/2024"; }},
      {"started_at", [](auto& f) { f.started_at = ""; }},
  };
  // A fresh copy for each case keeps one edit from leaking into the next case.
  for (const auto& c : cases) {
    auto f = fields();
    c.edit(f);
    try {
      // The constructor alone must throw; if it returns, ADD_FAILURE reports which case was
      // accepted.
      CollectionSubmission submission(f);
      ADD_FAILURE() << c.name;
    } catch (const ValueError& e) {
      // The message is the fixed prefix plus the field name, e.g. "invalid collection submission
      // field: site", so both the wording and the field names are part of the contract.
      EXPECT_EQ(std::string(e.what()), std::string("invalid collection submission field: ") + c.name);
    }
  }
}

TEST(CollectionSubmission, DataEnvironmentAndTimes) {
  // The environment text must match exactly. A leading space, a capital, an inner space, a leading
  // digit, non-ASCII letters and the empty string all throw.
  for (const char* env : {"", " prod", "Prod", "prod env", "1prod", "生产"}) {
    EXPECT_THROW(CollectionSubmission(fields("j", env)), ValueError) << env;
  }
  auto f = fields();
  // An empty site is accepted, although an empty scenario was refused above.
  f.site = "";
  // The UTC form with a trailing Z is accepted and read back unchanged.
  f.completed_at = "2025-03-01T08:15:30Z";
  const CollectionSubmission submission(f);
  EXPECT_EQ(submission.completed_at(), "2025-03-01T08:15:30Z");
  EXPECT_EQ(submission.started_at(), std::nullopt);
  EXPECT_EQ(submission.data_environment(), "prod");
}

// Before start() the outbox is null and submit throws. After start(), a repeat of the same key
// returns false. Changing only the environment or only the job id makes a new entry.
TEST(CollectionStorageRuntime, OutboxDeduplicatesOverSystemJobAndEnvironment) {
  CollectionStorageRuntime runtime({.enabled = true, .data_environment = "prod"});
  EXPECT_EQ(runtime.outbox(), nullptr);
  try {
    runtime.submit(CollectionSubmission(fields()));
    FAIL();
  } catch (const RuntimeError& e) {
    // The not-started message is compared byte for byte, so rewording it breaks this check.
    EXPECT_STREQ(e.what(), "共享数据沉淀 Outbox 尚未启动");
  }
  runtime.start();
  const auto outbox = runtime.outbox();
  ASSERT_NE(outbox, nullptr);
  EXPECT_TRUE(runtime.submit(CollectionSubmission(fields("job-1"))));
  EXPECT_FALSE(runtime.submit(CollectionSubmission(fields("job-1"))));
  EXPECT_TRUE(runtime.submit(CollectionSubmission(fields("job-1", "staging"))));
  EXPECT_TRUE(runtime.submit(CollectionSubmission(fields("job-2"))));
  EXPECT_EQ(outbox->size(), 3u);
  EXPECT_TRUE(outbox->contains(
      {.source_system = "google_trends", .source_job_id = "job-1", .data_environment = "prod"}));
  // The lookup differs from a stored key only in source_system, so it must miss.
  EXPECT_FALSE(
      outbox->contains({.source_system = "keepa", .source_job_id = "job-1", .data_environment = "prod"}));
  EXPECT_FALSE(outbox->contains(
      {.source_system = "google_trends", .source_job_id = "job-3", .data_environment = "prod"}));
}

// Four threads each submit job-0 to job-49, which is 200 calls for 50 keys. Exactly 50 calls may
// return true, so the test fails if two threads can both accept the same key.
TEST(CollectionStorageRuntime, ConcurrentSubmissionsOfOneJobKeepOneEntry) {
  // The default configuration accepts submissions once started, unlike enabled = false below.
  CollectionStorageRuntime runtime;
  runtime.start();
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        accepted += runtime.submit(CollectionSubmission(fields("job-" + std::to_string(i))));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 50);
  EXPECT_EQ(runtime.outbox()->size(), 50u);
}

// With storage disabled, start() leaves the outbox null and submit returns false instead of
// throwing the not-started error.
TEST(CollectionStorageRuntime, DisabledStorageAcceptsNothing) {
  CollectionStorageRuntime runtime({.enabled = false});
  runtime.start();
  EXPECT_EQ(runtime.outbox(), nullptr);
  EXPECT_FALSE(runtime.submit(CollectionSubmission(fields())));
}

// A parser for the "keepa" source. It throws for the job id "bad" and otherwise returns an empty
// parse. Its source_system must equal the reconciler's for registration to succeed.
struct FakeParser {
  static constexpr std::string_view source_system = "keepa";
  ParsedCollection parse(const CollectionSubmission& submission) const {
    if (submission.source_job_id() == "bad") throw std::runtime_error("unreadable");
    return ParsedCollection{submission, "keepa-v1", Json::object(), {}, {}};
  }
};

// source_system is a mutable member, so a test can make it disagree with the parser's.
struct FakeReconciler {
  std::string source_system = "keepa";
  struct Options {
    std::string cutover_at;
    std::int64_t cursor;
    std::int64_t limit;
  };
  ReconciliationBatch reconcile(const Options& options) const {
    return ReconciliationBatch({}, options.cursor + 1);
  }
};

// The registered source is listed by name. Its reconciler can be called through the runtime.
// process_pending then stores, fails or skips each pending entry.
TEST(CollectionStorageRuntime, SourcesRegisterAndTheWorkerParsesPendingEntries) {
  CollectionStorageRuntime runtime;
  runtime.start();
  auto parser = std::make_shared<FakeParser>();
  auto reconciler = std::make_shared<FakeReconciler>();
  runtime.register_source(parser, reconciler);
  ASSERT_EQ(runtime.source_names(), std::vector<std::string>{"keepa"});
  const auto source = runtime.source("keepa");
  ASSERT_TRUE(source.has_value());
  // The reconciler is kept in a std::any under its exact shared_ptr type; std::any_cast to any
  // other type would throw std::bad_any_cast.
  EXPECT_EQ(std::any_cast<std::shared_ptr<FakeReconciler>>(source->reconciler), reconciler);
  EXPECT_EQ(source->reconcile({.cutover_at = "2025-01-01", .cursor = 41, .limit = 5}).next_cursor, 42);

  for (const char* job : {"good", "bad"}) {
    auto f = fields(job);
    f.source_system = "keepa";
    runtime.submit(CollectionSubmission(f));
  }
  // No parser is registered for google_trends, so this entry is left pending.
  runtime.submit(CollectionSubmission(fields("unregistered-source")));
  std::vector<std::string> stored;
  // The return value counts stored entries only: one of three. The store callback sees only the
  // entry that parsed.
  EXPECT_EQ(runtime.process_pending(
                [&](const ParsedCollection& d) { stored.push_back(d.submission.source_job_id()); }),
            1u);
  EXPECT_EQ(stored, std::vector<std::string>{"good"});
  const auto entries = runtime.outbox()->entries();
  // Entries are read in submission order: good, bad, unregistered-source.
  EXPECT_EQ(entries[0].state, OutboxState::stored);
  EXPECT_EQ(entries[1].state, OutboxState::failed);
  EXPECT_EQ(entries[1].error, "unreadable");
  EXPECT_EQ(entries[2].state, OutboxState::pending);

  // Unregistering a name that is already gone does not throw, and each call is still logged.
  runtime.unregister_source("keepa");
  runtime.unregister_source("keepa");
  EXPECT_TRUE(runtime.source_names().empty());
  // Each call is logged as "operation:source", repeats included.
  EXPECT_EQ(runtime.source_calls(),
            (std::vector<std::string>{"register_source:keepa", "unregister_source:keepa",
                                      "unregister_source:keepa"}));
}

// Registration is refused with ValueError when the parser and reconciler name different sources or
// the parser pointer is empty. A fault hook that throws makes registration fail without leaving a
// source or a log entry behind.
TEST(CollectionStorageRuntime, MismatchedAdaptersAndInjectedFaultsRegisterNothing) {
  CollectionStorageRuntime runtime;
  auto reconciler = std::make_shared<FakeReconciler>();
  reconciler->source_system = "google_trends";
  EXPECT_THROW(runtime.register_source(std::make_shared<FakeParser>(), reconciler), ValueError);
  EXPECT_THROW(runtime.register_source(std::shared_ptr<FakeParser>(), std::make_shared<FakeReconciler>()),
               ValueError);

  // The hook receives an operation name and a second view. Only the operation is tested here, so
  // only registration fails.
  runtime.set_fault_hook([](std::string_view operation, std::string_view) {
    if (operation == "register_source") throw RuntimeError("registry down");
  });
  EXPECT_THROW(runtime.register_source(std::make_shared<FakeParser>(), std::make_shared<FakeReconciler>()),
               RuntimeError);
  EXPECT_TRUE(runtime.source_names().empty());
  EXPECT_TRUE(runtime.source_calls().empty());
}

}  // namespace
}  // namespace tessaro::host
