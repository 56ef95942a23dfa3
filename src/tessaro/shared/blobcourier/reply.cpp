// The module-level half of the upload client: its logger, the reply checks and the MIME guess.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/shared/blobcourier/blobcourier_internal.h"
#include "tessaro/shared/http.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <new>
#include <utility>

namespace tessaro::blobcourier::detail {
namespace {

constexpr const char* LOGGER_NAME = "tessaro.blobcourier";

// A status-below-400 reply is accepted when its "code" is absent, null, numerically 0, 200
// or 201 (false counts as 0), or one of those numbers written as text exactly.
bool is_success_code(const Json& code) {
  switch (code.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !code.get<bool>();
    case Json::value_t::number_integer: {
      const auto n = code.get<std::int64_t>();
      return n == 0 || n == 200 || n == 201;
    }
    case Json::value_t::number_unsigned: {
      const auto n = code.get<std::uint64_t>();
      return n == 0 || n == 200 || n == 201;
    }
    case Json::value_t::number_float: {
      const double d = code.get<double>();
      return d == 0.0 || d == 200.0 || d == 201.0;
    }
    case Json::value_t::string: {
      const auto& s = code.get_ref<const std::string&>();
      return s == "0" || s == "200" || s == "201";
    }
    default:
      return false;
  }
}

std::string http_failure_text(long status) { return "远端请求失败，HTTP " + std::to_string(status); }

}  // namespace

std::shared_ptr<spdlog::logger> _logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto registered = spdlog::get(LOGGER_NAME)) return registered;
    auto own = std::make_shared<spdlog::logger>(LOGGER_NAME, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    own->set_level(spdlog::level::info);
    try {
      spdlog::register_logger(own);
    } catch (const spdlog::spdlog_ex&) {
      // Registered by someone else in the meantime: use theirs.
      if (auto registered = spdlog::get(LOGGER_NAME)) return registered;
    }
    return own;
  }();
  return logger;
}

Json _parse_upload_response(const http::Response& response) {
  const long status = response.status_code;
  if (response.body_too_large) {
    // As any other body the client cannot read: the failure the status reports, if any.
    if (status >= 400) throw FileUploadHttpError(static_cast<int>(status), http_failure_text(status));
    throw FileUploadBadJsonError("远端返回的内容超过上限 " + std::to_string(MAX_REPLY_BYTES) +
                                 " 字节，已停止接收");
  }
  Json payload;
  try {
    payload = parse_json(response.body);
    require_json_depth(payload, "reply");
  } catch (const ValueError&) {
    // A gateway's error page is the HTTP failure it reports, not a malformed reply.
    if (status >= 400) throw FileUploadHttpError(static_cast<int>(status), http_failure_text(status));
    throw FileUploadBadJsonError("远端返回了无法解析的 JSON", std::current_exception());
  } catch (const std::bad_alloc&) {
    // The body is capped, so only a machine already out of memory gets here; the upload still
    // ends with one of its own errors.
    throw FileUploadBadJsonError("远端返回了无法解析的 JSON", std::current_exception());
  }
  if (!payload.is_object()) {
    if (status >= 400) throw FileUploadHttpError(static_cast<int>(status), http_failure_text(status));
    throw FileUploadBadJsonError("远端返回结构不是 JSON 对象");
  }
  if (status >= 400) {
    std::string message = host::extract_error_message(payload);
    if (message.empty()) message = http_failure_text(status);
    throw FileUploadHttpError(static_cast<int>(status), message);
  }
  const Json code = member_or_null(payload, "code");
  if (!is_success_code(code)) {
    std::string message = host::extract_error_message(payload);
    if (message.empty()) message = "远端业务执行失败";
    throw FileUploadBusinessError(code, message);
  }
  return payload;
}

std::optional<std::string> _extract_upload_url(const Json& payload) {
  if (!payload.is_object()) throw TypeError("payload must be a map");
  static constexpr std::array<std::string_view, 5> KEYS{"url", "download_url", "downloadUrl", "file_url", "fileUrl"};
  const Json* sources[] = {find_member(payload, "data"), &payload};
  for (const Json* source : sources) {
    if (source == nullptr || !source->is_object()) continue;
    for (std::string_view key : KEYS) {
      const Json* value = find_member(*source, key);
      if (value == nullptr || !value->is_string()) continue;
      std::string url = strip(value->get_ref<const std::string&>());
      if (!url.empty()) return url;
    }
  }
  return std::nullopt;
}

std::optional<std::string> guess_mime_type(std::string_view file_name) {
  // What the host's standard table gives for these extensions.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> TYPES{{
      {"7z", "application/x-7z-compressed"},
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"gif", "image/gif"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"json", "application/json"},
      {"md", "text/markdown"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"svg", "image/svg+xml"},
      {"tsv", "text/tab-separated-values"},
      {"txt", "text/plain"},
      {"webp", "image/webp"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xml", "text/xml"},
      {"zip", "application/zip"},
  }};
  // The extension starts at the last dot that has something other than dots before it, so
  // ".json" alone is a name without one.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || file_name.find_first_not_of('.') >= dot) return std::nullopt;
  const std::string extension = ascii_lower(file_name.substr(dot + 1));
  for (const auto& [ext, type] : TYPES) {
    if (ext == extension) return std::string(type);
  }
  return std::nullopt;
}

}  // namespace tessaro::blobcourier::detail
