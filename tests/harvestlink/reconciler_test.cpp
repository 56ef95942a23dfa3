/*
 * Tests the back-fill reconciler, which scans the result.json of each job directory under an
 * output directory and turns readable results into collection submissions. It takes only results
 * stamped after both a cursor and a cutover, in order of modification time and then directory
 * name. The fixture builds a temporary "out" tree and a started storage runtime, and the
 * reconciler is handed that runtime's outbox. write and stamp set exact nanosecond modification
 * times, so ordering and cursor arithmetic are fixed. pass runs one reconcile call and returns the
 * submissions with a next_cursor, from which a following pass resumes.
 */
#include "tessaro/common/errors.h"
#include "tessaro/google_trends/harvestlink/harvestlink_internal.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tessaro::harvestlink {
namespace {

namespace fs = std::filesystem;

// A cutover at the earliest time the format can write, so no file is excluded by it and only the
// cursor filters.
constexpr const char* EARLY_CUTOVER = "0001-01-01T00:00:00Z";
// 2025-03-01T08:15:30Z in nanoseconds.
constexpr std::int64_t MARCH_1 = 1'740'816'930'000'000'000;

class ReconcilerTest : public ::testing::Test {
 protected:
  // The runtime is started before any test runs, because the tests submit to it and read its
  // outbox.
  void SetUp() override {
    fs::create_directories(root_ / "out");
    runtime_ = std::make_shared<host::CollectionStorageRuntime>(
        host::CollectionStorageSettings{.enabled = true, .data_environment = "prod"});
    runtime_->start();
  }

  fs::path out() const { return root_ / "out"; }

  // Writes <out>/<job_dir>/result.json with `content` and sets its modification time.
  fs::path write(const std::string& job_dir, const std::string& content, std::int64_t ns) {
    const fs::path dir = out() / job_dir;
    fs::create_directories(dir);
    const fs::path file = dir / "result.json";
    // The temporary stream is flushed and closed at the end of this statement, before stamp runs,
    // so no later write can overwrite the stamped time.
    std::ofstream(file, std::ios::binary) << content;
    stamp(file, ns);
    return file;
  }
  static void stamp(const fs::path& file, std::int64_t ns) {
    // Splits the stamp into seconds and nanoseconds for both the access and the modification time.
    // For example, MARCH_1 + 900'000'000 gives tv_sec 1'740'816'930 and tv_nsec 900'000'000. Only
    // non-negative stamps split this way, because % keeps the sign.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    // Flag 0 follows symlinks. A failing ASSERT here leaves only stamp, not the calling test.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  // The smallest result the reconciler reads: the job id, scenario and geo, plus an empty data
  // array.
  static std::string result(const std::string& job_id, const std::string& scenario = "interest_over_time",
                            const std::string& geo = "US") {
    return Json{{"job_id", job_id}, {"scenario", scenario}, {"geo", geo}, {"data", Json::array()}}.dump();
  }

  // The environment is a parameter so that a test can make the runtime refuse the submissions.
  GoogleTrendsCollectionReconciler reconciler(const std::string& environment = "prod") const {
    return GoogleTrendsCollectionReconciler(
        {.output_dir = out(), .data_environment = environment, .outbox = runtime_->outbox()});
  }
  // The cursor is a nanosecond modification time and is exclusive: a file stamped exactly at the
  // cursor is not taken.
  ReconciliationBatch pass(std::int64_t cursor, std::int64_t limit,
                           const std::string& cutover = EARLY_CUTOVER) const {
    return reconciler().reconcile({.cutover_at = cutover, .cursor = cursor, .limit = limit});
  }
  static std::vector<std::string> job_ids(const ReconciliationBatch& batch) {
    std::vector<std::string> ids;
    for (const auto& s : batch.submissions) ids.push_back(s.source_job_id());
    return ids;
  }
  // Puts the batch into the outbox. A later pass then skips these jobs as already known, as the
  // "known" file in SkippedFilesMoveTheWatermarkButDoNotCount shows.
  void submit_all(const ReconciliationBatch& batch) const {
    for (const auto& s : batch.submissions) runtime_->submit(s);
  }

  tests::TempDir temp_{"reconciler"};
  const fs::path root_ = temp_.path();
  std::shared_ptr<host::CollectionStorageRuntime> runtime_;
};

// Stamps: a=100, b=200, c=200, d=300. The first pass (cursor 50, limit 2) takes a and b. c shares
// b's stamp 200 but is left out, so next_cursor steps back to 199, and an exclusive cursor of 199
// sees the whole tie at 200 again.
TEST_F(ReconcilerTest, TheWorkedExampleStepsBackOnATieAndResumesThere) {
  write("a", result("a"), 100);
  write("b", result("b"), 200);
  write("c", result("c"), 200);
  write("d", result("d"), 300);

  const auto first = pass(50, 2);
  EXPECT_EQ(job_ids(first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.next_cursor, 199);
  submit_all(first);

  // From 199 this pass sees b and c at 200 and d at 300. b is already in the outbox and is
  // skipped, so c and d fill the limit and the cursor reaches 300.
  const auto second = pass(199, 2);
  EXPECT_EQ(job_ids(second), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(second.next_cursor, 300);
}

TEST_F(ReconcilerTest, SubmissionsCarryTheBackfillFields) {
  // The padded job id " 12345 " checks trimming, and the stamp is 0.9 s past MARCH_1.
  const auto file = write("job-dir", result(" 12345 ", "related_queries", "JP"), MARCH_1 + 900'000'000);
  const auto batch = pass(0, 10);
  ASSERT_EQ(batch.submissions.size(), 1u);
  const auto& s = batch.submissions[0];
  EXPECT_EQ(s.source_system(), "google_trends");
  EXPECT_EQ(s.source_job_id(), "12345");
  EXPECT_EQ(s.producer_service(), "mcp");
  EXPECT_EQ(s.scenario(), "related_queries");
  EXPECT_EQ(s.site(), "JP");
  EXPECT_EQ(s.data_environment(), "prod");
  EXPECT_EQ(s.ingestion_mode(), "live");
  EXPECT_EQ(s.result_path(), file.native());
  EXPECT_EQ(s.started_at(), std::nullopt);
  // 08:15:30.9 is cut to the second, never carried up.
  EXPECT_EQ(s.completed_at(), "2025-03-01T08:15:30+00:00");
  // next_cursor keeps the full nanosecond stamp, while completed_at is cut to the second.
  EXPECT_EQ(batch.next_cursor, MARCH_1 + 900'000'000);
}

TEST_F(ReconcilerTest, EmptyAndMissingDirectoriesKeepTheCursor) {
  // An empty directory yields no submissions and returns the given cursor, 77, unchanged.
  EXPECT_EQ(pass(77, 10), ReconciliationBatch({}, 77));
  // A missing output directory is not an error; the batch is empty and cursor 5 comes back.
  const auto missing =
      GoogleTrendsCollectionReconciler(
          {.output_dir = root_ / "nope", .data_environment = "prod", .outbox = runtime_->outbox()})
          .reconcile({.cutover_at = EARLY_CUTOVER, .cursor = 5, .limit = 1});
  EXPECT_EQ(missing, ReconciliationBatch({}, 5));
}

// Each of the nine files is skipped, stamped 1000 to 1008 in order. With limit 1 nothing is taken,
// yet next_cursor becomes 1008, the last stamp seen, so the next pass need not scan them again.
TEST_F(ReconcilerTest, SkippedFilesMoveTheWatermarkButDoNotCount) {
  // The known job's result_path differs from the file written below, so the skip matches on the
  // job and not on the path.
  runtime_->submit(host::CollectionSubmission({.source_system = "google_trends",
                                               .source_job_id = "known",
                                               .producer_service = "mcp",
                                               .scenario = "s",
                                               .site = "US",
                                               .data_environment = "prod",
                                               .ingestion_mode = "live",
                                               .result_path = "/x/result.json"}));
  write("1-known", result("known"), 1000);
  write("2-list", "[1, 2]", 1001);
  write("3-broken", "{\"job_id\": ", 1002);
  write("4-no-geo", Json{{"job_id", "g"}, {"scenario", "s"}, {"geo", nullptr}}.dump(), 1003);
  write("5-zero-id", Json{{"job_id", 0}, {"scenario", "s"}, {"geo", "US"}}.dump(), 1004);
  write("6-not-utf8", "{\"job_id\": \"\xff\", \"scenario\": \"s\", \"geo\": \"US\"}", 1005);
  write("7-bom", "\xEF\xBB\xBF" + result("bom"), 1006);
  // A directory named result.json, stamped like a file.
  fs::create_directories(out() / "8-dir" / "result.json");
  stamp(out() / "8-dir" / "result.json", 1007);
  write("9-deep", std::string(600, '[') + std::string(600, ']'), 1008);
  EXPECT_EQ(pass(0, 1), ReconciliationBatch({}, 1008));

  // A new pass from 0 walks past all nine skipped files again and still takes "good", so the limit
  // of 1 counts only submissions.
  write("99-good", result("good"), 1009);
  const auto batch = pass(0, 1);
  EXPECT_EQ(job_ids(batch), std::vector<std::string>{"good"});
  EXPECT_EQ(batch.next_cursor, 1009);
}

// The host's writer puts a missing figure as a bare NaN or Infinity, which its reader takes
// back: such a file is a readable result, not a damaged one.
TEST_F(ReconcilerTest, ResultsWithNonFiniteNumbersAreRead) {
  // Bare NaN and -Infinity inside data do not stop the job from being offered.
  write("a",
        R"({"job_id": "a", "scenario": "s", "geo": "US", "data": [{"value": NaN}, {"value": -Infinity}]})",
        100);
  write("b", R"({"job_id": "b", "scenario": "NaN", "geo": "US", "stats": {"max": Infinity}})", 200);
  const auto batch = pass(0, 10);
  ASSERT_EQ(job_ids(batch), (std::vector<std::string>{"a", "b"}));
  // A string whose text is "NaN" stays the scenario as written.
  EXPECT_EQ(batch.submissions[1].scenario(), "NaN");
  EXPECT_EQ(batch.next_cursor, 200);
}

TEST_F(ReconcilerTest, CursorAndCutoverAreStrict) {
  write("at-cursor", result("at-cursor"), 500);
  write("after-cursor", result("after-cursor"), 501);
  // The file at exactly 500 is excluded and the one at 501 is taken.
  EXPECT_EQ(job_ids(pass(500, 10)), std::vector<std::string>{"after-cursor"});

  fs::remove_all(out());
  fs::create_directories(out());
  write("at-cutover", result("at-cutover"), MARCH_1);
  write("after-cutover", result("after-cutover"), MARCH_1 + 1'000);
  // Four spellings of the instant MARCH_1: with Z, with a +08:00 offset (16:15:30), with no zone,
  // and with a space and zero fraction. Each one excludes the file stamped exactly at the cutover
  // and keeps the one 1'000 ns (1 µs) later.
  for (const char* cutover : {"2025-03-01T08:15:30Z", "2025-03-01T16:15:30+08:00", "2025-03-01T08:15:30",
                              "2025-03-01 08:15:30.000000+00:00"}) {
    EXPECT_EQ(job_ids(pass(0, 10, cutover)), std::vector<std::string>{"after-cutover"}) << cutover;
  }
  // A date alone is read as a time before 08:15:30 that day, so both files are taken.
  EXPECT_EQ(job_ids(pass(0, 10, "2025-03-01")).size(), 2u);
  // A cutover that cannot be parsed raises ValueError instead of being ignored.
  EXPECT_THROW(pass(0, 10, "01/03/2025"), ValueError);
}

// Limits 0 and -5 act as 1. Only a is taken, and because b has a newer stamp (200) and no tie is
// split, next_cursor stays at a's stamp, 100.
TEST_F(ReconcilerTest, LimitsBelowOneAllowOneAndAStopOnANewerStampKeepsTheLastStamp) {
  write("a", result("a"), 100);
  write("b", result("b"), 200);
  for (const std::int64_t limit : {0, -5, 1}) {
    const auto batch = pass(0, limit);
    EXPECT_EQ(job_ids(batch), std::vector<std::string>{"a"}) << limit;
    EXPECT_EQ(batch.next_cursor, 100) << limit;
  }
}

TEST_F(ReconcilerTest, TiesGoInTheOrderOfTheDirectoryNamesAsText) {
  write("job-9", result("nine"), 100);
  write("job-10", result("ten"), 100);
  // Both share stamp 100; "job-10" sorts before "job-9" because '1' < '9' as text.
  EXPECT_EQ(job_ids(pass(0, 10)), (std::vector<std::string>{"ten", "nine"}));
  // The same job in two directories is not de-duplicated within a pass.
  write("job-11", result("nine"), 100);
  EXPECT_EQ(job_ids(pass(0, 10)), (std::vector<std::string>{"ten", "nine", "nine"}));
}

// A hidden directory counts, and a symlinked directory is followed. A result.json that is a
// dangling link is skipped, and a plain file directly under out is ignored.
TEST_F(ReconcilerTest, HiddenAndLinkedJobDirectoriesCountAndDanglingLinksDoNot) {
  write(".hidden", result("hidden"), 100);
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "result.json") << result("linked");
  stamp(elsewhere / "result.json", 200);
  fs::create_directory_symlink(elsewhere, out() / "linked");
  fs::create_directories(out() / "dangling");
  fs::create_symlink(root_ / "missing.json", out() / "dangling" / "result.json");
  std::ofstream(out() / "plain-file") << "x";

  const auto batch = pass(0, 10);
  EXPECT_EQ(job_ids(batch), (std::vector<std::string>{"hidden", "linked"}));
  // The result path keeps the link's location under out, not the target under "elsewhere".
  EXPECT_EQ(batch.submissions[1].result_path(), (out() / "linked" / "result.json").native());
}

// "Prod" (wrong case) and an empty environment are refused when the submission is built, and the
// ValueError escapes reconcile.
TEST_F(ReconcilerTest, ARefusedSubmissionEndsThePass) {
  write("a", result("a"), 100);
  EXPECT_THROW(reconciler("Prod").reconcile({.cutover_at = EARLY_CUTOVER, .cursor = 0, .limit = 10}),
               ValueError);
  EXPECT_THROW(reconciler("").reconcile({.cutover_at = EARLY_CUTOVER, .cursor = 0, .limit = 10}), ValueError);
}

// HOME is changed only around the constructor, so "~" is expanded at construction and the variable
// is restored at once.
TEST_F(ReconcilerTest, TheOutputDirectoryIsExpandedAndResolved) {
  const char* previous = std::getenv("HOME");
  const std::string saved = previous ? previous : "";
  ::setenv("HOME", root_.c_str(), 1);
  const GoogleTrendsCollectionReconciler tilde(
      {.output_dir = "~/out", .data_environment = " prod ", .outbox = runtime_->outbox()});
  if (previous) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // The stored output directory is expanded and canonical.
  EXPECT_EQ(tilde.output_dir(), fs::canonical(out()));
  // The reconciler keeps the environment text untrimmed.
  EXPECT_EQ(tilde.data_environment(), " prod ");

  fs::create_directory_symlink(out(), root_ / "link");
  const GoogleTrendsCollectionReconciler linked(
      {.output_dir = root_ / "link" / "later", .data_environment = "prod", .outbox = runtime_->outbox()});
  // The symlinked prefix is resolved even though the last component, "later", does not exist.
  EXPECT_EQ(linked.output_dir(), fs::canonical(out()) / "later");
  // A null outbox is refused when the reconciler is constructed.
  EXPECT_THROW(
      GoogleTrendsCollectionReconciler({.output_dir = out(), .data_environment = "prod", .outbox = nullptr}),
      ValueError);
}

// _file_time rounds nanoseconds to the nearest microsecond: 100 ns gives 0 µs and 1'600 ns gives 2
// µs. An exact 0.9 s matches plain truncation.
TEST(FileTime, RoundsTheFractionToMicrosecondsAsTheHostDoes) {
  using namespace std::chrono;
  EXPECT_EQ(detail::_file_time(MARCH_1 + 900'000'000),
            Microseconds{duration_cast<microseconds>(nanoseconds{MARCH_1 + 900'000'000})});
  EXPECT_EQ(detail::_file_time(100), Microseconds{});
  EXPECT_EQ(detail::_file_time(1'600), Microseconds{microseconds{2}});
}

}  // namespace
}  // namespace tessaro::harvestlink
