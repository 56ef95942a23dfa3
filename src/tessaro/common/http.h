#pragma once
// One HTTP exchange through libcurl: a multipart POST whose file part is read from a file
// descriptor the caller keeps open, with headers, cookies and a whole-exchange time-out.
// Each request owns its own easy handle, so no connection outlives it.

#include "tessaro/common/errors.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tessaro::http {

using HeaderMap = std::map<std::string, std::string>;
using CookieMap = std::map<std::string, std::string>;

// A non-empty HTTP token: what a header or cookie name may be made of.
bool valid_header_name(std::string_view name);
// No CR, LF or NUL, any of which would end a header line early and let the rest of the value
// read as headers of its own.
bool valid_header_value(std::string_view value);
// Made of RFC 6265 cookie-octets only: printable ASCII but blank, '"', ',', ';' and '\\'. Any
// other byte could end the value early, add a cookie of its own or be read differently by
// different servers.
bool valid_cookie_value(std::string_view value);

// An exchange that ended without an HTTP reply. The message is libcurl's own description.
class HttpError : public Error {
 public:
  HttpError(int curl_code, const std::string& message) : Error(message), curl_code_(curl_code) {}
  [[nodiscard]] std::string_view kind() const noexcept override { return "HttpError"; }
  // libcurl's result code (CURLcode).
  [[nodiscard]] int curl_code() const noexcept { return curl_code_; }

 private:
  int curl_code_;
};

// The exchange ran past its time-out.
class TimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
  [[nodiscard]] std::string_view kind() const noexcept override { return "TimeoutError"; }
};

// The connection could not be made, or broke while sending or receiving.
class TransportError : public HttpError {
 public:
  using HttpError::HttpError;
  [[nodiscard]] std::string_view kind() const noexcept override { return "TransportError"; }
};

// Any HTTP reply, whatever its status.
struct Response {
  long status_code = 0;
  std::string body;
  // The body ran past the exchange's cap and was cut off there: `body` is empty then.
  bool body_too_large = false;
};

// A multipart/form-data POST, built part by part in the order the parts are added.
class MultipartPost {
 public:
  // Receives at most `max_body_bytes` of the reply's body; the exchange stops there.
  MultipartPost(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body_bytes);
  ~MultipartPost();
  MultipartPost(const MultipartPost&) = delete;
  MultipartPost& operator=(const MultipartPost&) = delete;

  // Sent as given, with nothing added but what the transfer itself needs (Host, Accept,
  // Content-Length, the multipart Content-Type); "Expect: 100-continue" is never sent. Names
  // and values must not hold CR, LF or NUL (ValueError); a header named like one the transfer
  // sets replaces it.
  void set_headers(const HeaderMap& headers);
  // Sent as one Cookie header, "name=value; name=value". Names must be HTTP tokens and values
  // cookie-octets (ValueError).
  void set_cookies(const CookieMap& cookies);

  // A plain form field: no file name, no content type.
  void add_text_part(const std::string& name, const std::string& value);
  // A file field whose content is the `size` bytes of `fd` from offset 0. The descriptor is
  // only read (with pread), never closed, and must stay open until `perform` returns. A file
  // that turns out shorter than `size` fails the exchange with OsError.
  void add_file_part(const std::string& name, int fd, std::uint64_t size, const std::string& filename,
                     const std::string& content_type);

  // Runs the exchange once. A reply whose body passes the cap ends the exchange as soon as it
  // does and comes back with `body_too_large` set. Raises TimeoutError, TransportError,
  // HttpError for any other failure of libcurl (receiving the body without memory left
  // included), or the error that reading the file part met.
  Response perform();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaro::http
