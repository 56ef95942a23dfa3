/*
 * Checks how the MySQL collection repository opens its connections. By pointing the client loader
 * at a missing file, every default operation must fail with MySqlClientMissingError carrying the
 * loader's error as its cause. A repository given its own connect_factory must never touch the
 * loader. Fixture tests against a live server then check TLS verification, recovery once the
 * library is found again, and the connect time-out against a listener that never greets.
 * ClientLibraryFile restores the previous loader file on scope exit, and the lambdas from
 * operations() capture the repository and document by reference, so both must outlive them.
 */
#include "mysql_server.h"
#include "tessaro/shared/collection_storage/rowvault/rowvault_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace tessaro::rowvault {
namespace {

// A file name no system has, for the client library.
constexpr const char* MISSING_CLIENT = "libtessaro-no-such-mysql-client.so.0";

// Points the client loader at another file for one test.
class ClientLibraryFile {
 public:
  // set_client_library returns the file it replaces. That file is kept and restored in the
  // destructor, and copying is deleted so the restore happens exactly once.
  explicit ClientLibraryFile(std::string file)
      : previous_(mysql::detail::set_client_library(std::move(file))) {}
  ~ClientLibraryFile() { mysql::detail::set_client_library(previous_); }
  ClientLibraryFile(const ClientLibraryFile&) = delete;
  ClientLibraryFile& operator=(const ClientLibraryFile&) = delete;

 private:
  std::string previous_;
};

// A minimal document: one dataset holding one record whose record_hash is 64 characters.
host::ParsedCollection one_record_document() {
  host::CollectionDataset dataset{.dataset_code = "main",
                                  .dataset_name = "趋势",
                                  .source_sheet = "main",
                                  .columns = {{"日期", "date"}},
                                  .records = {{.row_number = 1,
                                               .business_key = "2024-05-01",
                                               .record_hash = std::string(64, 'a'),
                                               .payload = {{"date", "2024-05-01"}}}}};
  return host::ParsedCollection{
      .submission = host::CollectionSubmission({.source_system = "google_trends",
                                                .source_job_id = "job-1",
                                                .producer_service = "mcp",
                                                .scenario = "interest_over_time",
                                                .site = "US",
                                                .data_environment = "prod",
                                                .ingestion_mode = "live",
                                                .result_path = "/data/job-1/result.json"}),
      .parser_version = "v1",
      .request_params = Json::object(),
      .artifacts = {},
      .datasets = {std::move(dataset)}};
}

// Every operation of `repository`, by name.
std::vector<std::pair<std::string, std::function<void()>>> operations(
    const MySqlCollectionRepository& repository, const host::ParsedCollection& document) {
  // Each lambda captures by reference and runs one repository operation when called.
  return {{"create_schema", [&] { repository.create_schema(); }},
          {"check_schema", [&] { repository.check_schema(); }},
          {"persist", [&] { repository.persist(document); }}};
}

// Runs `operation` and checks that it failed for the missing client library, with the
// loader's failure as the cause.
void expect_missing_client(const std::string& name, const std::function<void()>& operation) {
  // Catch order matters: a schema error is reported specifically before the general std::exception
  // handler could absorb it.
  try {
    operation();
    ADD_FAILURE() << name << " passed without the client library";
  } catch (const CollectionSchemaError& e) {
    ADD_FAILURE() << name << ": the missing client was replaced by a schema error: " << e.what();
  } catch (const MySqlClientMissingError& e) {
    // The message is compared exactly, and the error must report its kind as RuntimeError.
    EXPECT_STREQ(e.what(), "缺少 libmariadb3 依赖，无法连接采集数据 MySQL") << name;
    EXPECT_EQ(e.kind(), "RuntimeError") << name;
    ASSERT_TRUE(e.cause()) << name;
    // Rethrowing the stored cause is how its dynamic type is inspected. The loader's error must
    // name the missing file.
    try {
      std::rethrow_exception(e.cause());
    } catch (const mysql::ClientLibraryError& cause) {
      EXPECT_THAT(cause.what(), ::testing::HasSubstr(MISSING_CLIENT)) << name;
    } catch (const std::exception& cause) {
      ADD_FAILURE() << name << ": the cause is not the loading failure: " << cause.what();
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << " failed otherwise: " << e.what();
  }
}

// Every operation runs twice, so the missing-library failure must repeat unchanged on a second
// attempt rather than turn into another error.
TEST(ClientLibrary, AMissingClientFailsEveryDefaultConnectionWithTheLoadingFailureAsCause) {
  const ClientLibraryFile missing(MISSING_CLIENT);
  // Nothing listens on port 1: without the loader's error the connection would be refused.
  const MySqlCollectionRepository repository({.settings = {.host = "127.0.0.1", .port = 1}});
  const auto document = one_record_document();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    for (const auto& [name, operation] : operations(repository, document)) {
      expect_missing_client(name + " #" + std::to_string(attempt), operation);
    }
  }
}

// A connection of the caller's own driver, which needs no MySQL client: it answers in memory.
class InMemoryConnection final : public Connection {
 public:
  // Records each call in a caller-owned log, which must outlive the connection and its cursors.
  explicit InMemoryConnection(std::vector<std::string>& log) : log_(log) {}

  std::unique_ptr<Cursor> cursor() override { return std::make_unique<InMemoryCursor>(log_); }
  void commit() override { log_.push_back("commit"); }
  void rollback() override { log_.push_back("rollback"); }
  void close() override { log_.push_back("close"); }

 private:
  class InMemoryCursor final : public Cursor {
   public:
    explicit InMemoryCursor(std::vector<std::string>& log) : log_(log) {}
    void execute(std::string_view statement, const Params&) override {
      // Only the first word of each statement is logged, e.g. "SELECT".
      log_.emplace_back(statement.substr(0, statement.find(' ')));
      // Answers the schema-version query with SCHEMA_VERSION, so check_schema sees a matching
      // version. fetchone hands the row out once and then returns nullopt.
      if (statement.starts_with("SELECT schema_version")) {
        row_ = PositionalRow{static_cast<std::int64_t>(SCHEMA_VERSION)};
      }
      // Each execute advances the id, so lastrowid grows with every statement.
      ++id_;
    }
    void executemany(std::string_view statement, std::span<const Params>) override {
      log_.emplace_back(statement.substr(0, statement.find(' ')));
    }
    std::optional<FetchedRow> fetchone() override { return std::exchange(row_, std::nullopt); }
    [[nodiscard]] std::optional<std::int64_t> lastrowid() const override { return id_; }
    void close() override {}

   private:
    std::vector<std::string>& log_;
    std::optional<FetchedRow> row_;
    std::int64_t id_ = 0;
  };

  std::vector<std::string>& log_;
};

// Each operation must succeed without loading the missing client, close its connection last and
// never roll back.
TEST(ClientLibrary, ARepositoryWithItsOwnConnectionsNeverLoadsTheClient) {
  const ClientLibraryFile missing(MISSING_CLIENT);
  std::vector<std::string> log;
  const MySqlCollectionRepository repository(
      {.connect_factory = [&] { return std::make_unique<InMemoryConnection>(log); }});
  const auto document = one_record_document();
  for (const auto& [name, operation] : operations(repository, document)) {
    log.clear();
    EXPECT_NO_THROW(operation()) << name;
    ASSERT_FALSE(log.empty()) << name;
    EXPECT_EQ(log.back(), "close") << name;
    EXPECT_THAT(log, ::testing::Not(::testing::Contains("rollback"))) << name;
  }
}

class ConnectionTest : public testing::MySqlTest {
 protected:
  // The session's TLS cipher as the server reports it; empty for a clear connection.
  static std::string server_cipher(Connection& connection) {
    // Returns "" when no row comes back. std::get throws if the cipher column is not text.
    auto cursor = connection.cursor();
    cursor->execute(
        "SELECT VARIABLE_VALUE AS cipher FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = %s",
        {std::string("Ssl_cipher")});
    const auto row = cursor->fetchone();
    cursor->close();
    return row ? std::get<std::string>(std::get<mysql::Row>(*row)["cipher"]) : std::string();
  }

  // Copies the "storage" settings, replacing only host and CA.
  host::MySqlSettings tls_settings(std::string host, std::string ca) const {
    auto s = settings("storage");
    s.host = std::move(host);
    s.ssl_ca = std::move(ca);
    return s;
  }
};

TEST_F(ConnectionTest, TlsIsVerifiedExactlyWhenACaIsSet) {
  // Connecting to the TLS host with its CA must negotiate a cipher.
  auto verified = detail::_connect(tls_settings(server_.tls_host, server_.ca));
  EXPECT_FALSE(server_cipher(*verified).empty());
  verified->close();

  // An empty CA gives a clear connection with no cipher.
  auto clear = detail::_connect(tls_settings(server_.host, ""));
  EXPECT_EQ(server_cipher(*clear), "");
  clear->close();

  struct Refused {
    const char* why;
    std::string host;
    std::string ca;
  };
  // A wrong CA and a host name not in the certificate must both be refused, with the same client
  // error number.
  for (const auto& c : {Refused{"a CA that did not sign the certificate", server_.tls_host, server_.other_ca},
                        Refused{"a host name the certificate does not hold", server_.host, server_.ca}}) {
    try {
      detail::_connect(tls_settings(c.host, c.ca));
      ADD_FAILURE() << "connected with " << c.why;
    } catch (const mysql::MySqlError& e) {
      EXPECT_EQ(e.error_number(), 2026u) << c.why << ": " << e.what();
    }
  }
}

// The missing-library failure is not remembered: once the scope restores the loader, the same
// repository creates the schema and persists.
TEST_F(ConnectionTest, TheDefaultConnectionOpensOnceTheClientIsFoundAgain) {
  const MySqlCollectionRepository repository({.settings = settings()});
  {
    const ClientLibraryFile missing(MISSING_CLIENT);
    expect_missing_client("check_schema", [&] { repository.check_schema(); });
  }
  repository.create_schema();
  repository.persist(one_record_document());
  // A second repository on the "storage" settings confirms the schema, and the admin count proves
  // the one record landed.
  MySqlCollectionRepository({.settings = settings("storage")}).check_schema();
  const auto row = admin()->query_one("SELECT COUNT(*) AS n FROM collection_records");
  EXPECT_EQ(std::get<std::int64_t>((*row)["n"]), 1);
}

TEST_F(ConnectionTest, AServerThatNeverAnswersEndsTheConnectAtItsTimeOut) {
  // A listener whose backlog completes the TCP handshake but that never sends a greeting.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the system choose a port, which getsockname then reads back.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  auto s = settings("storage");
  s.port = ntohs(address.sin_port);
  // A one-second connect time-out keeps the failure well under the 30-second bound checked below.
  s.connect_timeout_seconds = 1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(MySqlCollectionRepository({.settings = s}).check_schema(), mysql::MySqlError);
  // Bounded by the connect time-out, not by the 60-second read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ::close(listener);
}

}  // namespace
}  // namespace tessaro::rowvault
