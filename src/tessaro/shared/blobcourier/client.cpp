// The client's configuration and what an upload asks of it before anything is sent: its
// settings, the authentication, the endpoint and the number of attempts.

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/mcp/context.h"
#include "tessaro/shared/blobcourier/blobcourier_internal.h"

#include <array>
#include <cstdlib>
#include <limits>

namespace tessaro::blobcourier {
namespace {

// The variable's text, or empty when it is unset.
std::string env_text(std::string_view name) {
  // The copy gives getenv a null-terminated name, which a string_view need not provide. The
  // variable is read fresh on every call.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

// The argument; else the environment variable; else the default. Empty counts as absent.
std::string first_given(const std::string& argument, std::string_view variable, std::string_view fallback) {
  // A variable set to empty text is treated like an unset one and falls through to the default.
  if (!argument.empty()) return argument;
  std::string from_env = env_text(variable);
  if (!from_env.empty()) return from_env;
  return std::string(fallback);
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// The settings are resolved once here, so later environment changes do not alter them. jwt and
// session_id are kept as given, empty included; _get_auth treats empty as absent.
FileUploadClient::FileUploadClient(FileUploadClientOptions options, UploadRuntime runtime)
    : endpoint(first_given(options.endpoint, ENV_FILE_UPLOAD_ENDPOINT, DEFAULT_ENDPOINT)),
      file_field(first_given(options.file_field, ENV_FILE_UPLOAD_FIELD, DEFAULT_FILE_FIELD)),
      folder(first_given(options.folder, ENV_FILE_UPLOAD_FOLDER, DEFAULT_FOLDER)),
      public_(first_given(options.public_, ENV_FILE_UPLOAD_PUBLIC, DEFAULT_PUBLIC)),
      auth_client(options.auth_client ? std::move(options.auth_client) : std::make_shared<host::AuthClient>()),
      jwt(std::move(options.jwt)),
      session_id(std::move(options.session_id)),
      runtime_(std::move(runtime)) {}

std::pair<FileUploadClient::HeaderMap, FileUploadClient::CookieMap> FileUploadClient::_get_auth(
    const std::string& alias) const {
  HeaderMap forwarded = host::get_mcp_request_headers();
  // Framing headers are dropped, compared case-insensitively, so a forwarded Content-Type, Host or
  // similar cannot override how the upload request is framed.
  std::erase_if(forwarded, [](const auto& header) { return detail::is_framing_header(header.first); });
  // Forwarded headers overwrite any header with exactly the same name, since the map compares
  // names case-sensitively.
  auto lay_over = [&forwarded](HeaderMap& headers) {
    for (const auto& [name, value] : forwarded) headers[name] = value;
  };
  // The field is public: a caller may have emptied it since construction.
  auto backend = [this]() -> host::AuthClient& {
    if (!auth_client) throw TypeError("auth_client must be an AuthClient");
    return *auth_client;
  };

  // Precedence: a session id first, using the given jwt or else a token fetched for that session.
  // Then a jwt alone, then a forwarded non-empty X-MCP-API-Key, then the auth client's own request
  // auth. Only the session path sends the kestrelUserToken cookie.
  if (given(session_id)) {
    const std::string token = given(jwt) ? *jwt : backend().get_token_by_session(*session_id, alias);
    HeaderMap headers{{"Authorization", "Bearer " + token}};
    lay_over(headers);
    return {std::move(headers), CookieMap{{"kestrelUserToken", *session_id}}};
  }
  if (given(jwt)) {
    HeaderMap headers{{"Authorization", "Bearer " + *jwt}};
    lay_over(headers);
    return {std::move(headers), CookieMap{}};
  }
  // The forwarded headers are sent alone, and the auth client is not called.
  if (detail::_has_mcp_api_key(forwarded)) return {std::move(forwarded), CookieMap{}};
  auto [headers, cookies] = backend().build_request_auth(alias);
  lay_over(headers);
  return {std::move(headers), std::move(cookies)};
}

namespace detail {

bool _has_mcp_api_key(const FileUploadClient::HeaderMap& headers) {
  const auto it = headers.find("X-MCP-API-Key");
  return it != headers.end() && !it->second.empty();
}

std::string _resolve_endpoint(std::string_view endpoint) {
  // For example, " upload" becomes "/upload", and a base ending in "/" has that slash removed, so
  // the joined address has exactly one slash between them.
  std::string address = strip(endpoint);
  if (address.starts_with("http://") || address.starts_with("https://")) return address;
  if (!address.starts_with('/')) address = "/" + address;
  std::string base = host::VANTO_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + address;
}

// Examples: "3" gives 4 attempts, "-5" gives 1, and "abc" gives DEFAULT_RETRIES + 1, which is 3.
std::int64_t _upload_attempt_count() {
  const std::string text = env_text(ENV_FILE_UPLOAD_RETRIES);
  constexpr std::int64_t fallback = DEFAULT_RETRIES + 1;
  if (text.empty()) return fallback;
  try {
    const std::int64_t retries = to_integer(Json(text), ENV_FILE_UPLOAD_RETRIES);
    // The maximum is returned unchanged, because adding 1 to it would overflow.
    if (retries == std::numeric_limits<std::int64_t>::max()) return retries;
    return std::max<std::int64_t>(retries, 0) + 1;
  } catch (const ValueError&) {
    return fallback;
  } catch (const RangeError&) {
    // Beyond int64: as good as unbounded, or no retries at all when negative.
    return strip(text).starts_with('-') ? 1 : std::numeric_limits<std::int64_t>::max();
  }
}

bool is_framing_header(std::string_view name) {
  static constexpr std::array<std::string_view, 5> NAMES{"content-type", "content-length", "host",
                                                         "transfer-encoding", "expect"};
  // The name is lowered first, so "Content-Type" and "HOST" both match.
  const std::string lower = ascii_lower(name);
  for (std::string_view framing : NAMES) {
    if (lower == framing) return true;
  }
  return false;
}

void require_sendable(const FileUploadClient::HeaderMap& headers, const FileUploadClient::CookieMap& cookies) {
  // Headers are checked before cookies, each in key order. The first failing entry throws, and
  // nothing after it is checked.
  for (const auto& [name, value] : headers) {
    if (!http::valid_header_name(name)) throw FileUploadError("上传请求头名称不合法，已拒绝发送");
    if (!http::valid_header_value(value)) {
      throw FileUploadError("上传请求头 " + name + " 的值含有回车、换行或空字符，已拒绝发送");
    }
  }
  for (const auto& [name, value] : cookies) {
    if (!http::valid_header_name(name)) throw FileUploadError("上传 Cookie 名称不合法，已拒绝发送");
    if (!http::valid_cookie_value(value)) {
      throw FileUploadError("上传 Cookie " + name +
                            " 的值含有 Cookie 不允许的字符（空白、控制字符、双引号、逗号、分号、反斜杠或非 "
                            "ASCII 字符），已拒绝发送");
    }
  }
}

}  // namespace detail
}  // namespace tessaro::blobcourier
