#pragma once
// Inside the upload client: reply checks, endpoint and attempt rules, the failure text, the
// MIME guess and the logger. Included only by the module and its tests.

#include "tessaro/common/http.h"
#include "tessaro/shared/blobcourier/blobcourier.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace tessaro::blobcourier::detail {

// The logger "tessaro.blobcourier": the one the host registered under that name, else one
// of the module's own writing to standard error.
std::shared_ptr<spdlog::logger> _logger();

// Judges the backend's reply and returns its record: the body must be a JSON object, the
// status below 400 and the record's "code" one of the success values.
Json _parse_upload_response(const http::Response& response);

// The download address in the reply record ("url", "download_url", "downloadUrl",
// "file_url", "fileUrl", under "data" first, then at the top), trimmed; nullopt when none.
// A `payload` that is no record raises TypeError.
std::optional<std::string> _extract_upload_url(const Json& payload);

// The absolute address of an endpoint: an "http://" or "https://" address as it is, anything
// else as a path below the backend's base address.
std::string _resolve_endpoint(std::string_view endpoint);

// True when the headers carry a non-empty "X-MCP-API-Key".
bool _has_mcp_api_key(const FileUploadClient::HeaderMap& headers);

// Attempts per upload: 1 + the retries the environment sets (DEFAULT_RETRIES when unset or
// unreadable, none below 0).
std::int64_t _upload_attempt_count();

struct UploadContextMessageOptions {
  std::string endpoint = {};
  std::string purpose = {};
  std::string folder = {};
  std::int64_t attempt = 0;
  std::int64_t max_attempts = 0;
  std::string message = {};
};

// The text of a failed last attempt: what failed, where to, which file and which attempt.
// The endpoint is shown without user information, query or fragment.
std::string _upload_context_message(const std::filesystem::path& file_path,
                                    const UploadContextMessageOptions& options);

// An address with its user information, query and fragment removed: what may be shown.
std::string redact_endpoint(std::string_view url);

// The MIME type of a file name by its extension, for the types the toolset writes; nullopt
// when the extension is unknown.
std::optional<std::string> guess_mime_type(std::string_view file_name);

// The last component of a path as the host's path type names it: "a/b/" and "a/b/." are "b".
std::string local_name(const std::filesystem::path& path);

// Forwarded request headers that would change how the request itself is framed or routed.
bool is_framing_header(std::string_view name);

// Refuses, with FileUploadError, headers and cookies that cannot be sent as they are: a name
// that is no HTTP token, a header value holding CR, LF or NUL, a cookie value that is not made
// of cookie-octets (see http::valid_cookie_value). The message names no value.
void require_sendable(const FileUploadClient::HeaderMap& headers, const FileUploadClient::CookieMap& cookies);

struct PostArguments {
  FileUploadClient::HeaderMap headers;
  FileUploadClient::CookieMap cookies;
  std::string purpose;
  std::string folder;
  std::string public_;
  Json metadata;
  std::string upload_filename;
  std::string mime_type;
};

}  // namespace tessaro::blobcourier::detail
