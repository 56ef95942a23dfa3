// The time bounds callers give the queue (the abort's enqueue bound, the reset's start limit):
// ISO 8601 dates and date-times only, compared as instants; anything else is refused before
// the file is touched.

#include "fixture.h"

#include "tessaro/common/errors.h"

#include <fstream>
#include <functional>
#include <iterator>

namespace tessaro::jobhopper::testing {
namespace {

class TimeBoundTest : public QueueTest {
 protected:
  // "queued" waits and "running" runs, both enqueued and started at NOW (02:11:12 UTC).
  void SetUp() override {
    enqueue("running");
    claim_generic("k1");
    enqueue("queued");
  }

  // The bytes of the database and of its write-ahead log.
  std::string file_bytes() {
    std::string bytes;
    for (const fs::path& path : {db_, fs::path(db_.string() + "-wal")}) {
      std::ifstream in(path, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      bytes += '\n';
    }
    return bytes;
  }

  struct Method {
    const char* name;
    // Applies the bound; returns how many jobs it changed.
    std::function<std::int64_t(SellerSpriteJobHopper&, const std::string&)> apply;
    const char* job;
    const char* state_after;
  };
  static std::vector<Method> methods() {
    return {
        {"fail_tasks",
         [](SellerSpriteJobHopper& s, const std::string& bound) { return s.fail_tasks({.before = bound}); },
         "queued", "failed"},
        {"reset_running_tasks",
         [](SellerSpriteJobHopper& s, const std::string& bound) {
           return s.reset_running_tasks({.before_started_at = bound});
         },
         "running", "queued"},
    };
  }
};

TEST_F(TimeBoundTest, AnythingButAnIsoDateOrDateTimeIsRefusedWithTheFileUnchanged) {
  const char* refused[] = {
      "now",                           // SQLite's own clock, not the store's
      "2460000",                       // a Julian day number
      "2460000.5",                     //
      "1e5",                           //
      "yesterday",                     //
      " ",                             //
      "2026-13-01",                    // no such month
      "2025-02-30",                    // no such day
      "0000-01-01",                    // before the calendar
      "-2025-03-04",                   //
      "10:11:12",                      // a time without its date
      "2025-03-04T24:00",              //
      "2025-03-04T10:11:60",           //
      "2025-03-04t10:11:12",           //
      "2025-03-04  10:11:12",          // two blanks
      "2025-03-04T 10:11:12",          //
      "2025-03-04T10",                 //
      "2025-03-04T10:11:12.",          //
      "2025-03-04T10:11:12,5",         //
      "2025-03-04T10:11:12z",          //
      "2025-03-04Z",                   // an offset needs a time
      "2025-03-04 10:11:12 +08:00",    // a blank before the offset
      "2025-03-04T10:11:12+0800",      //
      "2025-03-04T10:11:12+08",        //
      "2025-03-04T10:11:12+15:00",     // no zone is that far out
      "2025-03-04T10:11:12+08:00:00",  //
      " 2025-03-04",                   //
      "2025-03-04 ",                   //
      "2025-03-04\n",                  //
  };
  for (const auto& method : methods()) {
    SCOPED_TRACE(method.name);
    for (const std::string bound : refused) {
      const std::string before = file_bytes();
      try {
        method.apply(store(), bound);
        ADD_FAILURE() << "accepted '" << bound << "'";
      } catch (const ValueError&) {
      }
      EXPECT_TRUE(file_bytes() == before) << "'" << bound << "' changed the file";
    }
  }
  EXPECT_EQ(row_of("queued").text("status"), "queued");
  EXPECT_EQ(row_of("running").text("status"), "running");
}

TEST_F(TimeBoundTest, IsoDatesAndDateTimesBoundTheInstantInclusively) {
  struct Case {
    const char* bound;
    bool takes_the_job;  // the job's time, 2025-03-04T02:11:12Z, is at or before the bound
  };
  const Case cases[] = {
      {"2025-03-04", false},  // midnight UTC
      {"2025-03-05", true},
      {"2025-03-04T02:11:12Z", true},
      {"2025-03-04T02:11:11Z", false},
      {"2025-03-04T10:11:12+08:00", true},
      {"2025-03-04 10:11:12+08:00", true},
      {"2025-03-04T10:11+08:00", false},
      {"2025-03-04T10:12+08:00", true},
      {"2025-03-04T02:11:12", true},  // no offset: UTC
      {"2025-03-04 02:11:11", false},
      {"2025-03-04T02:11:12.5", true},
      {"2025-03-04T02:11:11.5", false},
      {"2025-03-04T02:11:12.123456789123-00:00", true},
      {"2025-03-03T21:11:12-05:00", true},
      {"2025-03-04T16:11:12+14:00", true},
      {"2025-03-04T16:11:11+14:00", false},
      {"2025-03-04T07:41:11+05:30", false},
  };
  for (const auto& method : methods()) {
    SCOPED_TRACE(method.name);
    for (const auto& c : cases) {
      EXPECT_EQ(method.apply(store(), c.bound), c.takes_the_job ? 1 : 0) << c.bound;
      EXPECT_EQ(row_of(method.job).text("status"), c.takes_the_job ? method.state_after : method.job)
          << c.bound;
      // Back to the set-up for the next case.
      exec("DELETE FROM seller_sprite_task_queue");
      exec("DELETE FROM seller_sprite_task_progress_events");
      SetUp();
    }
  }
}

}  // namespace
}  // namespace tessaro::jobhopper::testing
