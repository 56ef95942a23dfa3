/*
 * Serves the client's two operations from its configured fields: each call is logged before
 * anything else, then raises RuntimeError when failure is set, else answers from session_tokens or
 * the stored headers and cookies.
 */
#include "tessaro/auth/auth.h"

#include "tessaro/common/errors.h"

namespace tessaro::host {

std::string VANTO_URL = "https://vanto.invalid";

std::size_t AuthClient::instances_made = 0;

AuthClient::AuthClient() { ++instances_made; }

AuthClient::~AuthClient() = default;

std::string AuthClient::get_token_by_session(const std::string& session_id, const std::string& alias) {
  token_calls.emplace_back(session_id, alias);
  if (failure) throw RuntimeError(*failure);
  const auto it = session_tokens.find(session_id);
  // A session id with no token raises rather than returning an empty token, and the call stays
  // logged in token_calls.
  if (it == session_tokens.end()) throw RuntimeError("unknown session");
  return it->second;
}

std::pair<AuthClient::HeaderMap, AuthClient::CookieMap> AuthClient::build_request_auth(const std::string& alias) {
  request_auth_calls.push_back(alias);
  if (failure) throw RuntimeError(*failure);
  return {request_headers, request_cookies};
}

}  // namespace tessaro::host
