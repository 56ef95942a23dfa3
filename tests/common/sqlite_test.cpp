#include "tessaro/common/sqlite.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tessaro::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("test.db");
    with_connection(path_, [](Connection& conn) {
      conn.exec("PRAGMA journal_mode = WAL");
      conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL)");
    });
  }
  void TearDown() override { clear_connection_cache(); }

  // Counts rows through a connection of its own, so only committed rows are seen.
  std::int64_t committed_rows() {
    return with_connection(path_, [](Connection& conn) {
      return conn.query_one("SELECT COUNT(*) AS n FROM t").value().integer("n");
    });
  }

  tests::TempDir dir_{"sqlite"};
  fs::path path_;
};

TEST_F(SqliteBlockTest, CommitsAnOpenTransactionWhenTheBodyReturns) {
  with_connection(path_, [](Connection& conn) {
    conn.begin_immediate();
    conn.run("INSERT INTO t (name) VALUES (?)", "a");
  });
  EXPECT_EQ(committed_rows(), 1);
}

TEST_F(SqliteBlockTest, RollsBackAndPassesTheBodysErrorOnUnchanged) {
  EXPECT_THROW(with_connection(path_,
                               [](Connection& conn) {
                                 conn.begin_immediate();
                                 conn.run("INSERT INTO t (name) VALUES (?)", "a");
                                 throw KeyError("from the body");
                               }),
               KeyError);
  EXPECT_EQ(committed_rows(), 0);
}

TEST_F(SqliteBlockTest, WhatWasCommittedBeforeAnErrorStays) {
  EXPECT_THROW(with_connection(path_,
                               [](Connection& conn) {
                                 conn.run("INSERT INTO t (name) VALUES (?)", "autocommitted");
                                 conn.begin_immediate();
                                 conn.run("INSERT INTO t (name) VALUES (?)", "committed");
                                 conn.commit();
                                 conn.begin_immediate();
                                 conn.run("INSERT INTO t (name) VALUES (?)", "rolled back");
                                 throw ValueError("late");
                               }),
               ValueError);
  EXPECT_EQ(committed_rows(), 2);
}

TEST_F(SqliteBlockTest, AFailingCommitRollsBackAndRaisesTheCommitsError) {
  with_connection(path_, [](Connection& conn) {
    conn.exec(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id "
        "INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  });
  EXPECT_THROW(with_connection(path_,
                               [](Connection& conn) {
                                 conn.exec("PRAGMA foreign_keys = ON");
                                 conn.begin_immediate();
                                 conn.run("INSERT INTO t (name) VALUES (?)", "with orphan");
                                 conn.run("INSERT INTO child (parent_id) VALUES (?)", 42);
                               }),
               IntegrityError);
  EXPECT_EQ(committed_rows(), 0);
}

TEST_F(SqliteBlockTest, ConstraintViolationsAreIntegrityErrors) {
  try {
    with_connection(path_, [](Connection& conn) {
      conn.run("INSERT INTO t (name) VALUES (?)", "dup");
      conn.run("INSERT INTO t (name) VALUES (?)", "dup");
    });
    FAIL() << "expected an IntegrityError";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(e.extended_code(), SQLITE_CONSTRAINT_UNIQUE);
  }
}

TEST_F(SqliteBlockTest, AWriterWaitsForTheLockThenReportsBusy) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const ConnectOptions quick{.busy_timeout = std::chrono::milliseconds(50)};
  try {
    with_connection(path_, quick, [](Connection& conn) { conn.begin_immediate(); });
    FAIL() << "expected a busy error";
  } catch (const OperationalError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
  }
  // Readers go on beside the writer.
  EXPECT_EQ(committed_rows(), 0);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

// Another connection writes back to back, taking the lock again a few microseconds after
// each commit, for several times the waiter's busy wait: the waiter must neither starve past
// its busy wait nor fail while the file keeps seeing commits.
TEST_F(SqliteBlockTest, AWriterWaitsOnWhileOthersKeepCommitting) {
  std::atomic<bool> holding{false};
  std::atomic<int> writer_failures{0};
  std::thread writer([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) {
      ++writer_failures;
      return;
    }
    sqlite3_busy_timeout(db, 5000);
    // No sync on commit: a commit held up by a busy disk would look like a lock held without
    // progress, which the waiter is right to give up on.
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    // Commits go on for several of the waiter's busy timeouts, so that a waiter counting its
    // timeout from its first try gives up while they still go on.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    int round = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) ++writer_failures;
      holding = true;
      const std::string insert = "INSERT INTO t (name) VALUES ('w" + std::to_string(round++) + "')";
      if (sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ++writer_failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ++writer_failures;
    }
    sqlite3_close(db);
  });
  while (!holding) std::this_thread::yield();
  const ConnectOptions quick{.busy_timeout = std::chrono::milliseconds(500)};
  EXPECT_NO_THROW(with_connection(path_, quick, [](Connection& conn) {
    conn.begin_immediate();
    conn.run("INSERT INTO t (name) VALUES ('waiter')");
  }));
  writer.join();
  EXPECT_EQ(writer_failures, 0);
  EXPECT_EQ(
      with_connection(
          path_,
          [](Connection& conn) {
            return conn.query_one("SELECT COUNT(*) AS n FROM t WHERE name = 'waiter'").value().integer("n");
          }),
      1);
}

TEST_F(SqliteBlockTest, RowsOutliveTheirConnection) {
  with_connection(path_, [](Connection& conn) {
    conn.run("INSERT INTO t (name, score) VALUES (?, ?)", "中文", 1.5);
    conn.run("INSERT INTO t (name, score) VALUES (?, ?)", nullptr, nullptr);
  });
  const auto rows = with_connection(
      path_, [](Connection& conn) { return conn.query_all("SELECT id, name, score FROM t ORDER BY id"); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("name"), "中文");
  EXPECT_EQ(std::get<double>(rows[0]["score"]), 1.5);
  EXPECT_TRUE(rows[1].is_null("name"));
  EXPECT_EQ(rows[1].text("name"), std::nullopt);
  EXPECT_EQ(rows[1].integer("id"), 2);
  EXPECT_THROW((void)rows[0]["missing"], LookupError);
  EXPECT_THROW((void)rows[0].integer("name"), TypeError);
}

TEST_F(SqliteBlockTest, ReuseKeepsOneConnectionPerThreadWithNothingOpen) {
  const ConnectOptions reuse{.reuse = true};
  sqlite3* first = with_connection(path_, reuse, [](Connection& conn) { return conn.handle(); });
  sqlite3* second = with_connection(path_, reuse, [](Connection& conn) {
    EXPECT_FALSE(conn.in_transaction());
    conn.begin_immediate();
    conn.run("INSERT INTO t (name) VALUES (?)", "x");
    return conn.handle();
  });
  EXPECT_EQ(first, second);
  EXPECT_EQ(committed_rows(), 1);
  // A call that raised does not hand its connection on.
  EXPECT_THROW(with_connection(path_, reuse,
                               [](Connection& conn) {
                                 conn.begin_immediate();
                                 throw RuntimeError("boom");
                               }),
               RuntimeError);
  const bool clean = with_connection(path_, reuse, [](Connection& conn) { return !conn.in_transaction(); });
  EXPECT_TRUE(clean);
  // A nested call on the same file gets a connection of its own; the next call gets the one
  // released last, whose page cache is warm.
  sqlite3* outer_handle = nullptr;
  with_connection(path_, reuse, [&](Connection& outer) {
    outer_handle = outer.handle();
    with_connection(path_, reuse, [&](Connection& inner) { EXPECT_NE(outer.handle(), inner.handle()); });
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(with_connection(path_, reuse, [](Connection& conn) { return conn.handle(); }), outer_handle);
  }
}

// A child must not write through, or close, the connections its parent cached.
TEST_F(SqliteBlockTest, AForkedChildOpensConnectionsOfItsOwn) {
  const ConnectOptions reuse{.reuse = true};
  sqlite3* parent = with_connection(path_, reuse, [](Connection& conn) { return conn.handle(); });
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* child = with_connection(path_, reuse, [](Connection& conn) {
      conn.run("INSERT INTO t (name) VALUES (?)", "from the child");
      return conn.handle();
    });
    ::_exit(child == parent ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(committed_rows(), 1);
  EXPECT_EQ(with_connection(path_, reuse, [](Connection& conn) { return conn.handle(); }), parent);
}

TEST_F(SqliteBlockTest, ReuseNoticesAReplacedFile) {
  const ConnectOptions reuse{.reuse = true};
  with_connection(path_, reuse, [](Connection& conn) { conn.run("INSERT INTO t (name) VALUES (?)", "old"); });
  fs::remove(path_);
  fs::remove(fs::path(path_.string() + "-wal"));
  fs::remove(fs::path(path_.string() + "-shm"));
  const auto tables = with_connection(path_, reuse, [](Connection& conn) {
    return conn.query_one("SELECT COUNT(*) AS n FROM sqlite_master").value().integer("n");
  });
  EXPECT_EQ(tables, 0);
}

TEST_F(SqliteBlockTest, CreatesFilesAndDirectoriesWithTheGivenModes) {
  const fs::path nested = dir_.path() / "a" / "b";
  create_directories(nested, 0700);
  for (const auto& d : {dir_.path() / "a", nested}) {
    struct stat info {};
    ASSERT_EQ(::stat(d.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << d;
  }
  const fs::path file = nested / "q.db";
  create_file_if_missing(file, 0600);
  with_connection(file, [](Connection& conn) {
    conn.exec("PRAGMA journal_mode = WAL");
    conn.exec("CREATE TABLE x (a)");
    // The journal files exist while a connection is open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat info {};
      const std::string name =
          conn.handle() ? std::string(sqlite3_db_filename(conn.handle(), "main")) + suffix : "";
      ASSERT_EQ(::stat(name.c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
  });
  // An existing file keeps its mode.
  ::chmod(file.c_str(), 0640);
  create_file_if_missing(file, 0600);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_THROW(create_directories(file / "below", 0700), OsError);
}

}  // namespace
}  // namespace tessaro::sqlite
