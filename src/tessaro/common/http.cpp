/*
 * Wraps one libcurl easy handle to send a multipart/form-data POST and collect the reply.
 * MultipartPost owns a heap State holding the handle, the MIME body, the header list, the cookie
 * string and the file sources, all of which libcurl points into until the transfer ends. Callers
 * build the request with set_headers, set_cookies, add_text_part and add_file_part, then call
 * perform. perform attaches the body, runs the transfer, and turns libcurl codes into exceptions.
 * The callbacks are noexcept and report failure by storing an error in State, which perform
 * rethrows.
 */
#include "tessaro/common/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <vector>

namespace tessaro::http {
namespace {

void global_init() {
  // libcurl wants its global set-up done once, before any handle exists.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The static is set up only once, so a failed set-up is thrown again on every later call and
  // never retried.
  if (code != CURLE_OK) throw HttpError(code, curl_easy_strerror(code));
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_line_break_or_nul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a plain "\r\n\0" literal would end at the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Which failures are worth another attempt: those of the connection itself.
bool is_transport_failure(CURLcode code) {
  // Timeouts are told apart earlier in perform. Codes not listed here, such as certificate
  // failures, surface as plain HttpError.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct MultipartPost::State {
  // The fd is read with pread at offset, so the descriptor's own file position is neither used nor
  // moved. State never closes it.
  struct FileSource {
    State* owner;
    int fd;
    std::uint64_t size;
    std::uint64_t offset = 0;
  };

  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  std::string cookie;
  std::string body;
  std::size_t max_body_bytes = 0;
  bool body_too_large = false;
  std::exception_ptr callback_error;
  // Stable addresses: libcurl holds pointers to them until the transfer ends.
  std::vector<std::unique_ptr<FileSource>> sources;
  char error_buffer[CURL_ERROR_SIZE] = {};

  ~State() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }

  void fail_in_callback(std::exception_ptr error) noexcept {
    if (!callback_error) callback_error = std::move(error);
  }

  // Returning less than it was given makes libcurl end the transfer with a write error.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* arg) noexcept {
    auto* state = static_cast<State*>(arg);
    const std::size_t bytes = size * count;
    // Comparing against the room left instead of adding to the size cannot overflow, because body
    // never grows past max_body_bytes. With a cap of 100 and 90 bytes held, a chunk of 10 is taken
    // and one of 11 is refused.
    if (bytes > state->max_body_bytes - state->body.size()) {
      state->body_too_large = true;
      return 0;
    }
    try {
      state->body.append(data, bytes);
      return bytes;
    } catch (const std::bad_alloc&) {
      state->fail_in_callback(
          std::make_exception_ptr(HttpError(CURLE_OUT_OF_MEMORY, "out of memory while receiving the reply")));
      return 0;
    }
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* arg) noexcept {
    auto* source = static_cast<FileSource*>(arg);
    const std::uint64_t left = source->size - source->offset;
    // Asks for no more than the bytes left of the declared size, so a file that grew after opening
    // is sent only up to size.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    if (want == 0) return 0;
    ssize_t got;
    do {
      got = ::pread(source->fd, buffer, want, static_cast<off_t>(source->offset));
    } while (got < 0 && errno == EINTR);
    // A read of 0 before size is reached means the file shrank. The part's length was already
    // announced, so the transfer is aborted rather than sent short.
    if (got <= 0) {
      const std::string reason = got < 0 ? std::strerror(errno) : "file is shorter than when it was opened";
      // Building the OsError can itself throw, for instance bad_alloc. That exception is stored in
      // its place, so none escapes the noexcept callback.
      try {
        source->owner->fail_in_callback(std::make_exception_ptr(OsError(reason)));
      } catch (...) {
        source->owner->fail_in_callback(std::current_exception());
      }
      return CURL_READFUNC_ABORT;
    }
    source->offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

  static int on_seek(void* arg, curl_off_t offset, int origin) noexcept {
    auto* source = static_cast<FileSource*>(arg);
    // libcurl calls this to rewind a part; only SEEK_SET positions from 0 through size are
    // honoured.
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (offset < 0 || static_cast<std::uint64_t>(offset) > source->size) return CURL_SEEKFUNC_FAIL;
    source->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

namespace {

void check(CURLcode code) {
  if (code != CURLE_OK) throw HttpError(code, curl_easy_strerror(code));
}

}  // namespace

MultipartPost::MultipartPost(const std::string& url, std::chrono::milliseconds timeout,
                             std::size_t max_body_bytes)
    : state_(std::make_unique<State>()) {
  global_init();
  State& s = *state_;
  s.max_body_bytes = max_body_bytes;
  s.easy = curl_easy_init();
  if (!s.easy) throw HttpError(CURLE_FAILED_INIT, "curl_easy_init failed");
  s.mime = curl_mime_init(s.easy);
  if (!s.mime) throw HttpError(CURLE_OUT_OF_MEMORY, "curl_mime_init failed");

  check(curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str()));
  // Only HTTP and HTTPS are allowed and redirects are not followed, so the POST goes to the given
  // URL only.
  check(curl_easy_setopt(s.easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L));
  check(curl_easy_setopt(s.easy, CURLOPT_FOLLOWLOCATION, 0L));
  // A timeout of 0 or less is raised to 1 ms, since 0 means no timeout to libcurl.
  check(curl_easy_setopt(s.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1))));
  check(curl_easy_setopt(s.easy, CURLOPT_ERRORBUFFER, s.error_buffer));
  check(curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &State::on_body));
  check(curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s));
  // Large reads keep the per-chunk overhead of a big file part small.
  check(curl_easy_setopt(s.easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L));
  // Without a header list of our own libcurl would still announce "Expect: 100-continue" for
  // large bodies and wait for the server's go-ahead.
  set_headers({});
}

MultipartPost::~MultipartPost() = default;

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}

bool valid_header_value(std::string_view value) { return !has_line_break_or_nul(value); }

bool valid_cookie_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Printable ASCII without quote, comma, semicolon or backslash, so a value cannot end one
    // cookie or start another in the joined line.
    return u >= 0x21 && u <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
  });
}

void MultipartPost::set_headers(const HeaderMap& headers) {
  State& s = *state_;
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      throw HttpError(CURLE_OUT_OF_MEMORY, "curl_slist_append failed");
    }
    list = next;
  };
  bool has_expect = false;
  // A bad name or value frees the list built so far before throwing, so the previously installed
  // header list stays in force.
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) {
      curl_slist_free_all(list);
      throw ValueError("invalid_header_name");
    }
    if (!valid_header_value(value)) {
      curl_slist_free_all(list);
      throw ValueError("invalid_header_value");
    }
    has_expect = has_expect || iequals(name, "Expect");
    // "Name:" would tell libcurl to drop the header; "Name;" sends it with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // A caller's own Expect header takes the place of the empty "Expect:" that turns off
  // 100-continue.
  if (!has_expect) append("Expect:");
  if (s.headers) curl_slist_free_all(s.headers);
  s.headers = list;
  check(curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.headers));
}

void MultipartPost::set_cookies(const CookieMap& cookies) {
  State& s = *state_;
  std::string line;
  // Cookie names must be header tokens. Pairs are joined as "a=1; b=2", and an empty map clears
  // the cookie option.
  for (const auto& [name, value] : cookies) {
    if (!valid_header_name(name)) throw ValueError("invalid_cookie_name");
    if (!valid_cookie_value(value)) throw ValueError("invalid_cookie_value");
    if (!line.empty()) line += "; ";
    line += name;
    line += '=';
    line += value;
  }
  s.cookie = std::move(line);
  check(curl_easy_setopt(s.easy, CURLOPT_COOKIE, s.cookie.empty() ? nullptr : s.cookie.c_str()));
}

void MultipartPost::add_text_part(const std::string& name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(state_->mime);
  if (!part) throw HttpError(CURLE_OUT_OF_MEMORY, "curl_mime_addpart failed");
  check(curl_mime_name(part, name.c_str()));
  // Passing the size sends every byte, including any NUL, instead of stopping at the first one.
  check(curl_mime_data(part, value.data(), value.size()));
}

void MultipartPost::add_file_part(const std::string& name, int fd, std::uint64_t size,
                                  const std::string& filename, const std::string& content_type) {
  State& s = *state_;
  // The source is stored in a unique_ptr so its address outlives the transfer. It points back to
  // State so that on_read can report errors.
  s.sources.push_back(std::make_unique<State::FileSource>(State::FileSource{&s, fd, size}));
  curl_mimepart* part = curl_mime_addpart(s.mime);
  if (!part) throw HttpError(CURLE_OUT_OF_MEMORY, "curl_mime_addpart failed");
  check(curl_mime_name(part, name.c_str()));
  check(curl_mime_data_cb(part, static_cast<curl_off_t>(size), &State::on_read, &State::on_seek, nullptr,
                          s.sources.back().get()));
  check(curl_mime_filename(part, filename.c_str()));
  check(curl_mime_type(part, content_type.c_str()));
}

Response MultipartPost::perform() {
  State& s = *state_;
  check(curl_easy_setopt(s.easy, CURLOPT_MIMEPOST, s.mime));
  // Per-transfer fields are reset so that a repeated perform does not see the previous reply or
  // error.
  s.body.clear();
  s.body_too_large = false;
  s.callback_error = nullptr;
  s.error_buffer[0] = '\0';
  const CURLcode code = curl_easy_perform(s.easy);
  // A callback error wins over libcurl's own code, because the abort code only says that the
  // callback stopped.
  if (s.callback_error) std::rethrow_exception(s.callback_error);
  // An oversized reply is reported through the response instead of thrown: it carries the status
  // code but no body, and the partial body's memory is released.
  if (s.body_too_large) {
    Response response;
    response.body_too_large = true;
    check(curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &response.status_code));
    s.body = std::string();
    return response;
  }
  if (code != CURLE_OK) {
    const std::string message = s.error_buffer[0] ? s.error_buffer : curl_easy_strerror(code);
    // Checks timeouts first, then connection failures, then everything else, so callers can catch
    // the failures worth retrying by type.
    if (code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(code, message);
    if (is_transport_failure(code)) throw TransportError(code, message);
    throw HttpError(code, message);
  }
  Response response;
  check(curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &response.status_code));
  response.body = std::move(s.body);
  return response;
}

}  // namespace tessaro::http
