// The upload itself: one multipart POST per attempt, retries of transient failures, the
// failure text of the last attempt and the trace lines.

#include "tessaro/common/errors.h"
#include "tessaro/common/http.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/shared/blobcourier/blobcourier_internal.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace tessaro::blobcourier {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ALIAS = "vanto";
constexpr std::string_view FALLBACK_MIME_TYPE = "application/octet-stream";

// "[Errno 2] No such file or directory: 'path'", the way the host reports a failed open.
std::string os_error_text(int error, const fs::path& path) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path.string() + "'";
}

// The file of one attempt, open for reading until the attempt ends.
class OpenFile {
 public:
  explicit OpenFile(const fs::path& path) {
    // Non-blocking, so that a FIFO cannot stall the open; a regular file ignores the flag.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw OsError(os_error_text(errno, path));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      const int error = errno;
      ::close(fd_);
      throw OsError(os_error_text(error, path));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd_);
      // Only a regular file has a size to send; a device or a pipe would stream without end.
      throw OsError(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path));
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Size in bytes from the file system, or nullopt when nothing is there.
std::optional<std::uint64_t> size_on_disk(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

bool is_retryable(long status) {
  return std::find(RETRYABLE_HTTP_STATUS_CODES.begin(), RETRYABLE_HTTP_STATUS_CODES.end(), status) !=
         RETRYABLE_HTTP_STATUS_CODES.end();
}

std::string_view kind_of_current_exception() {
  try {
    throw;
  } catch (const Error& e) {
    return e.kind();
  } catch (...) {
    return "Exception";
  }
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000);
  return float_repr(static_cast<double>(timeout.count()) / 1000.0);
}

std::int64_t elapsed_ms(double started_at, double now) {
  return static_cast<std::int64_t>((now - started_at) * 1000.0);
}

void require_utf8(std::string_view name, const std::string& text) {
  if (!is_valid_utf8(text)) throw FileUploadError("上传参数 " + std::string(name) + " 不是有效的 UTF-8 文本");
}

}  // namespace

// Checks the options, the endpoint and that the file exists before any credentials or network are
// touched, builds the POST arguments once for every attempt, then posts, parses and extracts the
// URL. Only failures thrown while posting get the error trace line; a reply that fails parsing or
// has no URL propagates without one.
FileUploadResult FileUploadClient::upload(const fs::path& path, const UploadOptions& options) {
  // Metadata may be null (no metadata part is sent) or an object; any other JSON type is refused
  // here.
  if (!options.metadata.is_null() && !options.metadata.is_object()) throw TypeError("metadata must be a map");
  require_json_depth(options.metadata, "metadata");
  require_utf8("purpose", options.purpose);
  require_utf8("folder", options.folder);
  require_utf8("public", options.public_);
  require_utf8("filename", options.filename);

  if (endpoint.empty()) throw FileUploadError("缺少 " + std::string(ENV_FILE_UPLOAD_ENDPOINT));
  const fs::path& file_path = path;
  // Checked up front so a missing file fails before credentials are fetched; OpenFile opens the
  // file again on every attempt.
  if (!size_on_disk(file_path)) throw FileUploadError("上传文件不存在：" + file_path.string());

  auto [headers, cookies] = _get_auth(std::string(ALIAS));
  detail::require_sendable(headers, cookies);

  // The MIME type is always guessed from this local name, even when options.filename overrides the
  // name that is sent.
  const std::string local = detail::local_name(file_path);
  detail::PostArguments args{
      .headers = std::move(headers),
      .cookies = std::move(cookies),
      .purpose = options.purpose,
      .folder = options.folder.empty() ? folder : options.folder,
      .public_ = options.public_.empty() ? public_ : options.public_,
      .metadata = options.metadata,
      .upload_filename = options.filename.empty() ? local : options.filename,
      .mime_type = detail::guess_mime_type(local).value_or(std::string(FALLBACK_MIME_TYPE)),
  };

  // An injected clock from runtime_ wins; otherwise the steady clock is used, so elapsed times
  // ignore wall-clock changes.
  const auto monotonic = runtime_.monotonic ? runtime_.monotonic : steady_seconds;
  const double started_at = monotonic();
  const auto logger = detail::_logger();
  // The size is read again here and logs as 0 if the file vanished after the existence check.
  logger->info("[KEEPA-TRACE] file_upload_request_start purpose={} filename={} size={} attempts={} timeout_seconds={}",
               args.purpose, args.upload_filename, size_on_disk(file_path).value_or(0),
               detail::_upload_attempt_count(), seconds_text(runtime_.timeout));

  http::Response response;
  try {
    response = _post_with_retry(file_path, args);
  } catch (...) {
    logger->warn("[KEEPA-TRACE] file_upload_request_error purpose={} filename={} error_type={} elapsed_ms={}",
                 args.purpose, args.upload_filename, kind_of_current_exception(),
                 elapsed_ms(started_at, monotonic()));
    throw;
  }

  Json payload = detail::_parse_upload_response(response);
  std::optional<std::string> url = detail::_extract_upload_url(payload);
  if (!url || url->empty()) throw FileUploadBadJsonError("文件上传响应缺少下载链接");

  logger->info("[KEEPA-TRACE] file_upload_request_done purpose={} filename={} status={} elapsed_ms={}",
               args.purpose, args.upload_filename, response.status_code, elapsed_ms(started_at, monotonic()));
  return FileUploadResult{.url = std::move(*url), .raw = std::move(payload)};
}

// Any status not in the retry list, success or failure, is returned for _parse_upload_response to
// judge. A retryable status, a timeout or a transport error is retried until the last attempt,
// where it becomes a FileUploadError (or FileUploadHttpError) carrying the context line. Other
// exceptions, such as an OsError from OpenFile, leave at once without a retry. With 3 attempts:
// retryable status, pause 0.2 s; timeout, pause 0.4 s; third failure throws.
http::Response FileUploadClient::_post_with_retry(const fs::path& file_path, const detail::PostArguments& args) const {
  const std::string address = detail::_resolve_endpoint(endpoint);
  const std::int64_t max_attempts = detail::_upload_attempt_count();
  auto context = [&](std::int64_t attempt, std::string message) {
    return detail::_upload_context_message(file_path, {.endpoint = address,
                                                       .purpose = args.purpose,
                                                       .folder = args.folder,
                                                       .attempt = attempt,
                                                       .max_attempts = max_attempts,
                                                       .message = std::move(message)});
  };

  for (std::int64_t attempt = 1;; ++attempt) {
    // With max_attempts of 1 or less, the first attempt is already the last, so nothing is
    // retried.
    const bool last = attempt >= max_attempts;
    try {
      http::Response response = _post_once(file_path, address, args);
      if (!is_retryable(response.status_code)) return response;
      if (last) {
        const auto status = static_cast<int>(response.status_code);
        throw FileUploadHttpError(status, context(attempt, "远端返回 HTTP " + std::to_string(status)));
      }
    } catch (const http::TimeoutError& e) {
      // The transport exception travels along as the nested cause.
      if (last) throw FileUploadError(context(attempt, e.what()), std::current_exception());
    } catch (const http::TransportError& e) {
      if (last) throw FileUploadError(context(attempt, e.what()), std::current_exception());
    }
    // The pause grows by 0.2 s per attempt and is capped at 1 s: attempt 2 waits 0.4 s and attempt
    // 7 waits 1.0 s.
    const double pause = std::min(0.2 * static_cast<double>(attempt), 1.0);
    if (runtime_.sleep) {
      runtime_.sleep(pause);
    } else {
      real_sleep(pause);
    }
  }
}

http::Response FileUploadClient::_post_once(const fs::path& file_path, const std::string& endpoint,
                                            const detail::PostArguments& args) const {
  // A fresh request each attempt, so the file is reopened and sent from its first byte every time;
  // the reply body is capped at MAX_REPLY_BYTES.
  http::MultipartPost post(endpoint, runtime_.timeout, MAX_REPLY_BYTES);
  post.set_headers(args.headers);
  post.set_cookies(args.cookies);
  post.add_text_part("folder", args.folder);
  post.add_text_part("public", args.public_);
  post.add_text_part("purpose", args.purpose);
  // An empty metadata object sends no part, the same as null.
  if (args.metadata.is_object() && !args.metadata.empty()) {
    post.add_text_part("metadata", write_json(args.metadata, JsonForm::spaced));
  }
  // Lives until perform returns, so the descriptor stays open while the body streams and is closed
  // after every attempt, including one that throws.
  const OpenFile file(file_path);
  post.add_file_part(file_field, file.fd(), file.size(), args.upload_filename, args.mime_type);
  return post.perform();
}

namespace detail {

// The size is read at the moment of failure, so it shows 0 if the file has gone by then.
std::string _upload_context_message(const fs::path& file_path, const UploadContextMessageOptions& options) {
  std::string text = "文件上传失败：";
  text += options.message;
  text += "；endpoint=" + redact_endpoint(options.endpoint);
  text += "，folder=" + options.folder;
  text += "，purpose=" + options.purpose;
  text += "，file=" + local_name(file_path);
  text += "，size=" + std::to_string(size_on_disk(file_path).value_or(0));
  text += "，attempt=" + std::to_string(options.attempt) + "/" + std::to_string(options.max_attempts);
  return text;
}

std::string redact_endpoint(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_start = scheme_end + 3;
  // With no '/' after the host, find returns npos and the authority runs to the end.
  const std::size_t authority_end = std::min(url.find('/', authority_start), url.size());
  // The last '@' is used, so a password that itself contains '@' is still removed whole.
  const std::size_t at = url.substr(authority_start, authority_end - authority_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, authority_start));
  shown += url.substr(authority_start + at + 1);
  return shown;
}

// Returns the last path segment that is neither empty nor "." by trimming from the right: "/a/b/"
// gives "b", "/a/." gives "a", and "/" or "" gives an empty name. ".." is returned as it stands.
std::string local_name(const fs::path& path) {
  std::string_view text(path.native());
  while (!text.empty()) {
    const std::size_t slash = text.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (!last.empty() && last != ".") return std::string(last);
    if (slash == std::string_view::npos) break;
    text = text.substr(0, slash);
  }
  return {};
}

}  // namespace detail
}  // namespace tessaro::blobcourier
