#pragma once
// Stand-in for the host's tessaro.auth: the backend auth client and the backend base address.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::host {

// The backend's base address, read afresh wherever it is used. The default names no host
// that can ever resolve, so nothing reaches a real backend unless it is set.
extern std::string VANTO_URL;

// Authenticates requests to the backend. This stand-in answers from what it is configured
// with and counts every call, so callers can tell which of its operations were used.
class AuthClient {
 public:
  using HeaderMap = std::map<std::string, std::string>;
  using CookieMap = std::map<std::string, std::string>;

  AuthClient();
  virtual ~AuthClient();

  // The bearer token of a session of the backend alias. Raises RuntimeError when the
  // session is unknown.
  virtual std::string get_token_by_session(const std::string& session_id, const std::string& alias);
  // Headers and cookies that authenticate a request to the backend alias.
  virtual std::pair<HeaderMap, CookieMap> build_request_auth(const std::string& alias);

  // What the stand-in answers.
  std::map<std::string, std::string> session_tokens;
  HeaderMap request_headers;
  CookieMap request_cookies;
  // When set, both operations raise RuntimeError with this message.
  std::optional<std::string> failure;

  // What it was asked: (session id, alias) per token call, the alias per request-auth call.
  std::vector<std::pair<std::string, std::string>> token_calls;
  std::vector<std::string> request_auth_calls;
  // Clients made so far in the process.
  static std::size_t instances_made;
};

}  // namespace tessaro::host
