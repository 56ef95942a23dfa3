/*
 * Reads the test server's address and accounts from the TESSARO_TEST_MYSQL_* variables and gives
 * each MySqlTest its own database. SetUp creates a randomly named database as the migrator
 * account, settings() and admin() point at it, and TearDown drops it. SetUp has to run before the
 * other members because it fills server_ and database_. When it skips or fails early, database_
 * stays empty and TearDown does nothing.
 */
#include "mysql_server.h"

#include <cstdlib>
#include <random>

namespace tessaro::testing {
namespace {

// An empty variable counts as unset, so exporting NAME= behaves the same as not exporting it.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<MySqlServer> MySqlServer::from_environment() {
  const auto host = env("TESSARO_TEST_MYSQL_HOST");
  const auto port = env("TESSARO_TEST_MYSQL_PORT");
  // Host and port are the only required variables. A non-numeric port makes std::stoul throw
  // instead of returning nullopt.
  if (!host || !port) return std::nullopt;
  MySqlServer s;
  s.host = *host;
  s.port = static_cast<unsigned>(std::stoul(*port));
  // The remaining variables are optional. The TLS host falls back to localhost and the rest fall
  // back to empty strings.
  s.tls_host = env("TESSARO_TEST_MYSQL_TLS_HOST").value_or("localhost");
  s.ca = env("TESSARO_TEST_MYSQL_CA").value_or("");
  s.other_ca = env("TESSARO_TEST_MYSQL_OTHER_CA").value_or("");
  s.migrator_user = env("TESSARO_TEST_MYSQL_MIGRATOR_USER").value_or("");
  s.migrator_password = env("TESSARO_TEST_MYSQL_MIGRATOR_PASSWORD").value_or("");
  s.storage_user = env("TESSARO_TEST_MYSQL_STORAGE_USER").value_or("");
  s.storage_password = env("TESSARO_TEST_MYSQL_STORAGE_PASSWORD").value_or("");
  s.nopriv_user = env("TESSARO_TEST_MYSQL_NOPRIV_USER").value_or("");
  s.nopriv_password = env("TESSARO_TEST_MYSQL_NOPRIV_PASSWORD").value_or("");
  return s;
}

void MySqlTest::SetUp() {
  const auto server = MySqlServer::from_environment();
  if (!server) {
    const char* ci = std::getenv("CI");
    // Only the exact value true turns a missing server into a failure. FAIL() and GTEST_SKIP()
    // both return from SetUp and leave database_ empty.
    if (ci && std::string(ci) == "true") {
      FAIL()
          << "CI=true but no test MariaDB is configured: run the tests through scripts/test.sh, or start one "
             "with scripts/mariadb.sh start and export what scripts/mariadb.sh env prints";
    }
    GTEST_SKIP()
        << "no test MariaDB (TESSARO_TEST_MYSQL_HOST unset): start one with scripts/mariadb.sh start and "
           "export what scripts/mariadb.sh env prints";
  }
  server_ = *server;
  std::random_device random;
  std::uniform_int_distribution<unsigned long long> digits;
  char name[32];
  // The low 48 bits print as exactly 12 hex digits. The name is therefore tessaro_t plus 12
  // characters, 21 in all, which fits the 32-byte buffer. It contains only letters, digits and
  // underscore, so it can be spliced into SQL unquoted.
  std::snprintf(name, sizeof name, "tessaro_t%012llx", digits(random) & 0xFFFFFFFFFFFFull);
  database_ = name;
  // This connection names no database, because the test's database does not exist yet.
  auto connection = mysql::Connection::open({.host = server_.host,
                                             .port = server_.port,
                                             .user = server_.migrator_user,
                                             .password = server_.migrator_password,
                                             .autocommit = true});
  connection->execute("CREATE DATABASE " + database_ + " CHARACTER SET utf8mb4");
}

void MySqlTest::TearDown() {
  // This is empty when SetUp skipped or failed before naming a database, so there is nothing to
  // drop.
  if (database_.empty()) return;
  try {
    auto connection = mysql::Connection::open({.host = server_.host,
                                               .port = server_.port,
                                               .user = server_.migrator_user,
                                               .password = server_.migrator_password,
                                               .autocommit = true});
    // IF EXISTS keeps this quiet when SetUp named the database but CREATE DATABASE then threw.
    connection->execute("DROP DATABASE IF EXISTS " + database_);
  } catch (const std::exception& e) {
    // A failed drop becomes a non-fatal test failure instead of an exception escaping TearDown.
    ADD_FAILURE() << "dropping " << database_ << ": " << e.what();
  }
}

host::MySqlSettings MySqlTest::settings(const std::string& account) const {
  host::MySqlSettings s{.host = server_.host, .port = server_.port, .database = database_};
  // Any name other than storage or nopriv, misspellings included, gets the migrator account.
  if (account == "storage") {
    s.user = server_.storage_user;
    s.password = server_.storage_password;
  } else if (account == "nopriv") {
    s.user = server_.nopriv_user;
    s.password = server_.nopriv_password;
  } else {
    s.user = server_.migrator_user;
    s.password = server_.migrator_password;
  }
  return s;
}

// Unlike the connection in SetUp, this one selects the test's database, so unqualified table names
// resolve there.
std::unique_ptr<mysql::Connection> MySqlTest::admin() const {
  return mysql::Connection::open({.host = server_.host,
                                  .port = server_.port,
                                  .user = server_.migrator_user,
                                  .password = server_.migrator_password,
                                  .database = database_,
                                  .autocommit = true});
}

}  // namespace tessaro::testing
