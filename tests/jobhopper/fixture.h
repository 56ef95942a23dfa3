#pragma once
// Shared ground of the queue tests: a fresh database in a temporary directory, a fixed
// clock and time zone, and direct SQL access to check what the store wrote.

#include "tessaro/common/clock.h"
#include "tessaro/common/json.h"
#include "tessaro/common/sqlite.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::jobhopper::testing {

namespace fs = std::filesystem;

using tests::ScopedTimeZone;
using tests::utc;

// 2025-03-04T10:11:12+08:00: the fixed "now" of every queue test.
inline constexpr const char* NOW = "2025-03-04T10:11:12+08:00";

SellerSpriteScenarioRequest make_request(const std::string& job_id,
                                         const std::string& scenario = "keyword-research");

class QueueTest : public ::testing::Test {
 protected:
  QueueTest();
  ~QueueTest() override;

  // The store on this test's database, constructed on first use.
  SellerSpriteJobHopper& store();

  Json enqueue(const std::string& job_id, const std::string& scope = "S",
               const std::string& scenario = "keyword-research");
  Json enqueue_user_bound(const std::string& job_id, const std::string& account_id,
                          const std::string& account_key, const std::string& scope = "S",
                          const std::string& email = "user@example.com");
  // Claims job after job of the scope for `account_key` until `job_id` is running.
  Json claim_generic(const std::string& account_key, const std::string& scope = "S");

  std::vector<sqlite::Row> query(const std::string& sql);
  sqlite::Row row_of(const std::string& job_id);
  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);
  std::vector<Json> events(const std::string& job_id);

  tests::TempDir temp_{"jobhopper"};
  fs::path dir_ = temp_.path();
  fs::path db_ = dir_ / "queue.sqlite3";

 private:
  ScopedTimeZone zone_{"Asia/Shanghai"};
  clock::ScopedClock clock_;
  std::unique_ptr<SellerSpriteJobHopper> store_;
};

}  // namespace tessaro::jobhopper::testing
