/*
 * Tests the MySQL collection repository's schema handling in two layers. Pure helpers are called
 * directly through detail: reading the stored version from a fetched row, the mismatch message,
 * batch-size clamping and connect options. The SchemaTest fixture then runs create_schema and
 * check_schema against a live server, using admin() to change or delete the version row and
 * settings() with or without a tag to connect as other accounts. The last test wraps a real
 * connection in RecordingConnection so the exact cursor, rollback and close sequence of a failed
 * create can be compared.
 */
#include "mysql_server.h"
#include "recording_connection.h"
#include "tessaro/shared/collection_storage/rowvault/rowvault_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessaro::rowvault {
namespace {

using testing::CallLog;
using testing::RecordingConnection;

// A named row is read by its column name and a positional row by its first column; text is trimmed
// before parsing (" 7 " gives 7), a float gives its whole part (2.9 gives 2), and no row, NULL or
// a missing column all read as nullopt.
TEST(SchemaVersion, ReadsNamedAndPositionalRows) {
  auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"schema_version"});
  // A row whose only column is "version" shows the lookup wants the exact name schema_version, not
  // just any first column.
  auto other = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"version"});
  struct Case {
    std::optional<FetchedRow> row;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {FetchedRow(mysql::Row(names, {std::int64_t{1}})), 1},
      {FetchedRow(mysql::Row(names, {nullptr})), std::nullopt},
      {FetchedRow(mysql::Row(names, {std::string("1")})), 1},
      {FetchedRow(mysql::Row(names, {std::string(" 7 ")})), 7},
      {FetchedRow(mysql::Row(other, {std::int64_t{1}})), std::nullopt},
      {FetchedRow(PositionalRow{}), std::nullopt},
      {FetchedRow(PositionalRow{std::int64_t{3}, std::int64_t{9}}), 3},
      {FetchedRow(PositionalRow{2.9}), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::_schema_version(c.row), c.expected);
  // Text that is no number is an error rather than a missing version, unlike NULL or an absent
  // row.
  EXPECT_THROW(detail::_schema_version(FetchedRow(PositionalRow{std::string("one")})), ValueError);
}

TEST(SchemaVersion, MismatchMessageNamesExpectedThenStored) {
  // The required version 1 comes first and the stored value second; a missing value is written as
  // None.
  EXPECT_EQ(detail::_version_mismatch_message(2), "采集数据 MySQL Schema 版本不匹配：需要 1，实际 2");
  EXPECT_EQ(detail::_version_mismatch_message(std::nullopt),
            "采集数据 MySQL Schema 版本不匹配：需要 1，实际 None");
}

TEST(Repository, BatchSizeIsAtLeastOne) {
  // Sizes below 1, such as 0 or -5, become 1; larger values are kept as given.
  for (auto [given, kept] : {std::pair{0, 1}, {-5, 1}, {2, 2}}) {
    EXPECT_EQ(MySqlCollectionRepository({.batch_size = given}).batch_size(), kept);
  }
  // With no batch_size set the repository uses 500.
  EXPECT_EQ(MySqlCollectionRepository({}).batch_size(), 500);
}

TEST(Repository, ConnectOptionsTurnTlsOnExactlyWithACaFile) {
  host::MySqlSettings settings{.host = "db",
                               .port = 3307,
                               .user = "u",
                               .password = "p",
                               .database = "d",
                               .connect_timeout_seconds = 7};
  // Both an unset and an empty CA path leave TLS off, so only a non-empty path turns it on.
  for (const std::optional<std::string>& ca :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    settings.ssl_ca = ca;
    const auto options = detail::_connect_options(settings);
    EXPECT_EQ(options.ssl_ca, std::nullopt);
  }
  settings.ssl_ca = "/etc/ca.pem";
  const auto options = detail::_connect_options(settings);
  EXPECT_EQ(options.ssl_ca, "/etc/ca.pem");
  EXPECT_EQ(options.charset, "utf8mb4");
  // Only the connect timeout comes from the settings; the read and write timeouts, charset,
  // autocommit and local-infile flags are fixed.
  EXPECT_EQ(options.connect_timeout_seconds, 7u);
  EXPECT_EQ(options.read_timeout_seconds, 60u);
  EXPECT_EQ(options.write_timeout_seconds, 60u);
  EXPECT_FALSE(options.autocommit);
  EXPECT_FALSE(options.allow_local_infile);
}

// Each operation calls the factory anew, so two calls give calls == 2, and the factory's
// MySqlError reaches the caller unwrapped rather than as CollectionSchemaError.
TEST(Repository, AFactoryThatCannotConnectFailsWithItsOwnError) {
  int calls = 0;
  const MySqlCollectionRepository repository({.connect_factory = [&]() -> std::unique_ptr<Connection> {
    ++calls;
    throw mysql::MySqlError("Can't connect", 2003, "HY000");
  }});
  EXPECT_THROW(repository.create_schema(), mysql::MySqlError);
  EXPECT_THROW(repository.check_schema(), mysql::MySqlError);
  EXPECT_EQ(calls, 2);
}

class SchemaTest : public testing::MySqlTest {
 protected:
  // Reads the version row for module collector_storage through the admin connection, bypassing the
  // repository; nullopt when no row exists.
  std::optional<mysql::Row> version_row() {
    return admin()->query_one("SELECT schema_version FROM collection_schema_versions WHERE module_name = ?",
                              {std::string("collector_storage")});
  }
  // Returns the message of a CollectionSchemaError from create_schema (create true) or
  // check_schema, or "(no error)"; any other exception escapes and fails the test.
  std::string schema_error(const MySqlCollectionRepository& repository, bool create) {
    try {
      create ? repository.create_schema() : repository.check_schema();
    } catch (const CollectionSchemaError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

TEST_F(SchemaTest, CreateThenCheckOnAnEmptyDatabaseAndAgain) {
  const MySqlCollectionRepository repository({.settings = settings()});
  repository.create_schema();
  repository.check_schema();
  repository.create_schema();  // the statements are re-runnable
  // An account with the "storage" tag can verify the schema that the default account created.
  MySqlCollectionRepository({.settings = settings("storage")}).check_schema();
  const auto row = version_row();
  ASSERT_TRUE(row);
  // The stored version is the integer 1, not text.
  EXPECT_EQ(std::get<std::int64_t>((*row)["schema_version"]), 1);
}

TEST_F(SchemaTest, AnotherStoredVersionStaysAndFailsBothOperations) {
  const MySqlCollectionRepository repository({.settings = settings()});
  repository.create_schema();
  admin()->execute("UPDATE collection_schema_versions SET schema_version = 2");
  const std::string expected = "采集数据 MySQL Schema 版本不匹配：需要 1，实际 2";
  // create_schema does not overwrite a stored version of 2; it fails with the same mismatch as
  // check_schema, and the row still holds 2 afterwards.
  EXPECT_EQ(schema_error(repository, true), expected);
  EXPECT_EQ(schema_error(repository, false), expected);
  EXPECT_EQ(std::get<std::int64_t>((*version_row())["schema_version"]), 2);
}

TEST_F(SchemaTest, AMissingVersionRowReadsAsNone) {
  const MySqlCollectionRepository repository({.settings = settings()});
  repository.create_schema();
  admin()->execute("DELETE FROM collection_schema_versions");
  // An absent row is a version mismatch with None, not the unreadable-schema error.
  EXPECT_EQ(schema_error(repository, false), "采集数据 MySQL Schema 版本不匹配：需要 1，实际 None");
}

TEST_F(SchemaTest, AVersionStoredAsTextIsRead) {
  const MySqlCollectionRepository repository({.settings = settings()});
  repository.create_schema();
  admin()->execute("ALTER TABLE collection_schema_versions MODIFY schema_version VARCHAR(16) NOT NULL");
  // With the column turned into text, "1" still reads as version 1 and the check passes.
  repository.check_schema();
  admin()->execute("UPDATE collection_schema_versions SET schema_version = 'one'");
  // Unparseable text gives the unreadable-schema message instead of a mismatch.
  EXPECT_EQ(schema_error(repository, false), "采集数据 MySQL Schema 尚未初始化或不可读");
}

TEST_F(SchemaTest, AMissingOrUnreadableTableIsNotInitialised) {
  // Expects the unreadable-schema error whose cause() holds the server's MySqlError with the given
  // error number, so the original failure stays reachable.
  auto expect_unreadable = [&](const host::MySqlSettings& s, unsigned error_number) {
    try {
      MySqlCollectionRepository({.settings = s}).check_schema();
      ADD_FAILURE() << "check_schema passed";
    } catch (const CollectionSchemaError& e) {
      EXPECT_STREQ(e.what(), "采集数据 MySQL Schema 尚未初始化或不可读");
      ASSERT_TRUE(e.cause());
      try {
        std::rethrow_exception(e.cause());
      } catch (const mysql::MySqlError& cause) {
        EXPECT_EQ(cause.error_number(), error_number) << cause.what();
      }
    }
  };
  expect_unreadable(settings("storage"), 1146);  // no such table
  MySqlCollectionRepository({.settings = settings()}).create_schema();
  // An account that may use the database but not read the version table.
  admin()->execute("GRANT SELECT ON " + database_ + ".collection_runs TO 'tessaro_nopriv'@'%'");
  // The nopriv account may use the database through its grant on collection_runs but cannot read
  // the version table, which the server reports as 1142.
  expect_unreadable(settings("nopriv"), 1142);
  // Revoking restores the account's earlier privileges.
  admin()->execute("REVOKE SELECT ON " + database_ + ".collection_runs FROM 'tessaro_nopriv'@'%'");
}

// A login failure is passed through as MySqlError 1045, not turned into a schema error, and its
// message must not contain the password.
TEST_F(SchemaTest, AWrongPasswordIsTheClientError) {
  auto s = settings("storage");
  s.password += "-wrong";
  try {
    MySqlCollectionRepository({.settings = s}).check_schema();
    FAIL() << "check_schema passed";
  } catch (const CollectionSchemaError&) {
    FAIL() << "the login error was replaced";
  } catch (const mysql::MySqlError& e) {
    EXPECT_EQ(e.error_number(), 1045u);
    EXPECT_EQ(std::string(e.what()).find(s.password), std::string::npos);
  }
}

// The injected failure hits the version SELECT, which runs after the table statements, so only the
// version write is left to roll back.
TEST_F(SchemaTest, AFailedCreateRollsBackOnlyTheVersionRow) {
  auto log = std::make_shared<CallLog>();
  log->before_execute = [](std::string_view statement) {
    if (statement.starts_with("SELECT schema_version")) throw std::runtime_error("injected");
  };
  const auto s = settings();
  const MySqlCollectionRepository repository(
      {.settings = s,
       .connect_factory = [&] { return std::make_unique<RecordingConnection>(detail::_connect(s), log); }});
  EXPECT_THROW(repository.create_schema(), std::runtime_error);
  // One cursor is opened and closed, then rollback and close; no commit appears.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"cursor", "cursor.close", "rollback", "close"}));
  // DDL commits by itself in MySQL: the tables stay, the version row does not.
  EXPECT_FALSE(version_row().has_value());
  // The five tables created earlier remain after the rollback.
  EXPECT_EQ(admin()->execute("SHOW TABLES").size(), 5u);
}

}  // namespace
}  // namespace tessaro::rowvault
