#pragma once
// The throw-away MariaDB server that scripts/mariadb.sh starts, as the tests see it: its
// address and accounts from the environment, and one fresh database per test.

#include "tessaro/common/mysql.h"
#include "tessaro/shared/collection_storage/config.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tessaro::testing {

struct MySqlServer {
  std::string host;
  std::string tls_host;
  unsigned port = 0;
  std::string ca;
  std::string other_ca;
  std::string migrator_user, migrator_password;
  std::string storage_user, storage_password;
  std::string nopriv_user, nopriv_password;

  // The server named by TESSARO_TEST_MYSQL_*, or nullopt when they are not set.
  static std::optional<MySqlServer> from_environment();
};

// A fresh database on the test server for each test, dropped afterwards. Without a server
// the test is skipped, except when CI=true, where it fails.
class MySqlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings for one of the three accounts ("migrator", "storage", "nopriv") on this test's
  // database.
  [[nodiscard]] host::MySqlSettings settings(const std::string& account = "migrator") const;
  // A direct connection as the schema owner, autocommit on, for setting up and reading back.
  [[nodiscard]] std::unique_ptr<mysql::Connection> admin() const;

  MySqlServer server_;
  std::string database_;
};

}  // namespace tessaro::testing
