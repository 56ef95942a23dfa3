#include "mysql_server.h"
#include "tessaro/shared/collection_storage/rowvault/rowvault_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tessaro::rowvault {
namespace {

class ConnectionTest : public testing::MySqlTest {
 protected:
  // The session's TLS cipher as the server reports it; empty for a clear connection.
  static std::string server_cipher(Connection& connection) {
    auto cursor = connection.cursor();
    cursor->execute(
        "SELECT VARIABLE_VALUE AS cipher FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = %s",
        {std::string("Ssl_cipher")});
    const auto row = cursor->fetchone();
    cursor->close();
    return row ? std::get<std::string>(std::get<mysql::Row>(*row)["cipher"]) : std::string();
  }

  host::MySqlSettings tls_settings(std::string host, std::string ca) const {
    auto s = settings("storage");
    s.host = std::move(host);
    s.ssl_ca = std::move(ca);
    return s;
  }
};

TEST_F(ConnectionTest, TlsIsVerifiedExactlyWhenACaIsSet) {
  auto verified = detail::_connect(tls_settings(server_.tls_host, server_.ca));
  EXPECT_FALSE(server_cipher(*verified).empty());
  verified->close();

  auto clear = detail::_connect(tls_settings(server_.host, ""));
  EXPECT_EQ(server_cipher(*clear), "");
  clear->close();

  struct Refused {
    const char* why;
    std::string host;
    std::string ca;
  };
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
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  auto s = settings("storage");
  s.port = ntohs(address.sin_port);
  s.connect_timeout_seconds = 1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(MySqlCollectionRepository({.settings = s}).check_schema(), mysql::MySqlError);
  // Bounded by the connect time-out, not by the 60-second read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ::close(listener);
}

}  // namespace
}  // namespace tessaro::rowvault
