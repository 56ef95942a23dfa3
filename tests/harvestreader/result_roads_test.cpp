// A result file reaches storage by two roads: the live submission, which the parser reads, and
// the back-fill scan. Both must take the same files as results and refuse the same damaged
// ones, or the live road stores what the back-fill would skip.

#include "tessaro/google_trends/harvestlink/harvestlink.h"
#include "tessaro/google_trends/harvestreader/harvestreader.h"
#include "tests/support/collection_submission.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tessaro::harvestreader {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::string_view RESULT =
    R"({"job_id": "gt-1", "scenario": "interest_over_time", "geo": "US", "data": []})";

class ResultRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "job");
    runtime_ = std::make_shared<host::CollectionStorageRuntime>(
        host::CollectionStorageSettings{.enabled = true, .data_environment = "prod"});
    runtime_->start();
  }

  // Whether the back-fill offers the job of `content`.
  bool backfill_takes(const std::string& content) const {
    std::ofstream(root_ / "job" / "result.json", std::ios::binary | std::ios::trunc) << content;
    const harvestlink::GoogleTrendsCollectionReconciler reconciler(
        {.output_dir = root_, .data_environment = "prod", .outbox = runtime_->outbox()});
    return !reconciler.reconcile({.cutover_at = "0001-01-01", .cursor = 0, .limit = 10}).submissions.empty();
  }
  // The message of the parser's refusal of `content`; empty when it builds a document.
  std::string parser_refusal(const std::string& content) const {
    std::ofstream(root_ / "job" / "result.json", std::ios::binary | std::ios::trunc) << content;
    try {
      (void)GoogleTrendsCollectionParser().parse(tests::google_trends_submission((root_ / "job").native()));
    } catch (const host::CollectionParseError& e) {
      return e.what();
    }
    return "";
  }

  tests::TempDir temp_{"roads"};
  const fs::path root_ = temp_.path();
  std::shared_ptr<host::CollectionStorageRuntime> runtime_;
};

TEST_F(ResultRoads, BothRoadsTakeAndRefuseTheSameFiles) {
  struct Case {
    const char* name;
    std::string content;
    // The start of the parser's refusal; empty when both roads take the file.
    const char* refusal;
  };
  const Case cases[] = {
      {"plain", std::string(RESULT), ""},
      {"with_bare_nan",
       R"({"job_id": "gt-1", "scenario": "s", "geo": "US", "stats": {"peak": NaN}, "data": []})", ""},
      {"byte_order_mark", "\xEF\xBB\xBF" + std::string(RESULT),
       "Google Trends result.json 不是有效的 JSON："},
      {"nul_tail", std::string(RESULT) + "\0junk"s, "Google Trends result.json 不是有效的 JSON："},
      {"not_utf8", R"({"job_id": "gt-1", "scenario": "s", "geo": "US", "note": ")" + "\xff"s + "\"}",
       "Google Trends result.json 不是 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    const bool taken = std::string_view(c.refusal).empty();
    EXPECT_EQ(backfill_takes(c.content), taken) << c.name;
    EXPECT_TRUE(parser_refusal(c.content).starts_with(c.refusal))
        << c.name << ": " << parser_refusal(c.content);
  }
}

}  // namespace
}  // namespace tessaro::harvestreader
