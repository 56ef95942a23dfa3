#pragma once
// Stands in for the host's tessaro.shared.collection_storage.config (the MySQL settings of
// collection storage).

#include <optional>
#include <string>

namespace tessaro::host {

// Where and as whom collection storage connects. The password is a secret: nothing in the
// system writes it out.
struct MySqlSettings {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = {};
  std::string password = {};
  std::string database = {};
  unsigned connect_timeout_seconds = 10;
  // CA file that signs the server's certificate; when set, the connection uses TLS and
  // verifies the certificate and the host name.
  std::optional<std::string> ssl_ca = std::nullopt;
};

}  // namespace tessaro::host
