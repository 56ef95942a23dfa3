// The MySQL block of the common layer, on the test server.

#include "mysql_server.h"

#include <gtest/gtest.h>

namespace tessaro::mysql {
namespace {

// Adds one table t to the fresh database so each value kind has a column: a non-null BIGINT key
// plus nullable text, double, microsecond datetime and long text columns.
class MySqlBlockTest : public testing::MySqlTest {
 protected:
  void SetUp() override {
    testing::MySqlTest::SetUp();
    // The base SetUp may have skipped or failed without creating a database. Returning here keeps
    // admin() from being called in that case.
    if (IsSkipped() || HasFatalFailure()) return;
    db_ = admin();
    db_->execute(
        "CREATE TABLE t (id BIGINT PRIMARY KEY, label VARCHAR(64) NULL, ratio DOUBLE NULL, at DATETIME(6) "
        "NULL, "
        "body LONGTEXT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  }
  std::unique_ptr<Connection> db_;
};

TEST_F(MySqlBlockTest, ValuesRoundTripByKindAndRowsReadByName) {
  // The datetime carries microseconds, which DATETIME(6) keeps, so the value read back compares
  // equal.
  const DateTime at{parse_iso_datetime("2024-05-01T00:30:00.123456").reading};
  // The label mixes Chinese with a four-byte emoji, which needs the utf8mb4 character set. The
  // nullptr parameter writes SQL NULL.
  db_->execute("INSERT INTO t (id, label, ratio, at, body) VALUES (?, ?, ?, ?, ?)",
               {std::int64_t{1}, std::string("咖啡😀"), 2.5, at, nullptr});
  const auto row = db_->query_one("SELECT id, label, ratio, at, body, CAST(7 AS UNSIGNED) AS u FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["id"], Value(std::int64_t{1}));
  EXPECT_EQ((*row)["label"], Value(std::string("咖啡😀")));
  EXPECT_EQ((*row)["ratio"], Value(2.5));
  EXPECT_EQ((*row)["at"], Value(at));
  EXPECT_EQ((*row)["body"], Value(nullptr));
  // An UNSIGNED result still reads back as a signed 64-bit integer.
  EXPECT_EQ((*row)["u"], Value(std::int64_t{7}));
  EXPECT_THROW((void)(*row)["missing"], KeyError);
  // A statement with one placeholder and no parameters is rejected with ValueError.
  EXPECT_THROW(db_->execute("SELECT ?", {}), ValueError);
}

TEST_F(MySqlBlockTest, BatchInsertsStayWithinTheServersPacketLimit) {
  const auto limit = db_->max_allowed_packet();
  // Rows of a quarter of the limit each: no single statement may carry them all.
  const std::string body(limit / 4, 'x');
  std::vector<Params> rows;
  for (std::int64_t i = 0; i < 9; ++i) rows.push_back({i, std::string("r"), nullptr, nullptr, body});
  // Nine quarter-limit rows add up to more than twice the limit. The count returned still covers
  // all nine rows, however many statements execute_many used.
  EXPECT_EQ(db_->execute_many("INSERT INTO t (id, label, ratio, at, body) VALUES (?, ?, ?, ?, ?)", rows), 9u);
  const auto row = db_->query_one("SELECT COUNT(*) AS n, SUM(LENGTH(body)) AS bytes FROM t");
  EXPECT_EQ((*row)["n"], Value(std::int64_t{9}));
  // SUM arrives here as a string, so the expected total is 9 times the body length written as
  // decimal digits.
  EXPECT_EQ(std::get<std::string>((*row)["bytes"]), std::to_string(9 * body.size()));
}

TEST_F(MySqlBlockTest, BatchesOfMixedKindsAndOtherStatementsStillRunEveryRow) {
  // A column holding an integer in one row and a text in another cannot go as one array.
  const std::vector<Params> rows = {{std::int64_t{1}, std::int64_t{10}},
                                    {std::int64_t{2}, std::string("二十")},
                                    {std::int64_t{3}, nullptr}};
  EXPECT_EQ(db_->execute_many("INSERT INTO t (id, label) VALUES (?, ?)", rows), 3u);
  const std::vector<Params> updates = {{2.5, std::int64_t{1}}, {3.5, std::int64_t{3}}};
  EXPECT_EQ(db_->execute_many("UPDATE t SET ratio = ? WHERE id = ?", updates), 2u);
  const auto stored = db_->execute("SELECT label, ratio FROM t ORDER BY id");
  ASSERT_EQ(stored.size(), 3u);
  // The integer 10 bound to the VARCHAR column is stored as the text 10.
  EXPECT_EQ(stored[0]["label"], Value(std::string("10")));
  EXPECT_EQ(stored[1]["label"], Value(std::string("二十")));
  EXPECT_EQ(stored[2]["label"], Value(nullptr));
  EXPECT_EQ(stored[0]["ratio"], Value(2.5));
  // Row 2 received no update, so its ratio stays NULL while rows 1 and 3 hold 2.5 and 3.5.
  EXPECT_EQ(stored[1]["ratio"], Value(nullptr));
  EXPECT_EQ(stored[2]["ratio"], Value(3.5));
}

}  // namespace
}  // namespace tessaro::mysql
