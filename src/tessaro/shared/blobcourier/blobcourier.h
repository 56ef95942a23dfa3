#pragma once
// The file upload client: sends one local file to the operations backend as one multipart
// POST, with the backend's authentication, bounded retries of transient failures and strict
// checks of the reply, and returns the download address the backend assigns.

#include "tessaro/auth/auth.h"
#include "tessaro/common/json.h"
#include "tessaro/shared/exceptions.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessaro::http {
struct Response;
}

namespace tessaro::blobcourier {

// Environment variables the client reads when its constructor is given no value.
inline constexpr std::string_view ENV_FILE_UPLOAD_ENDPOINT = "TESSARO_FILE_UPLOAD_ENDPOINT";
inline constexpr std::string_view ENV_FILE_UPLOAD_FIELD = "TESSARO_FILE_UPLOAD_FIELD";
inline constexpr std::string_view ENV_FILE_UPLOAD_FOLDER = "TESSARO_FILE_UPLOAD_FOLDER";
inline constexpr std::string_view ENV_FILE_UPLOAD_PUBLIC = "TESSARO_FILE_UPLOAD_PUBLIC";
// Retries after the first attempt; read at every upload.
inline constexpr std::string_view ENV_FILE_UPLOAD_RETRIES = "TESSARO_FILE_UPLOAD_RETRIES";

inline constexpr std::string_view DEFAULT_ENDPOINT = "/v1/file/upload";
inline constexpr std::string_view DEFAULT_FILE_FIELD = "file";
inline constexpr std::string_view DEFAULT_FOLDER = "uploads";
// A text, sent as it is.
inline constexpr std::string_view DEFAULT_PUBLIC = "0";
// Seconds one attempt may take.
inline constexpr int DEFAULT_TIMEOUT = 60;
inline constexpr int DEFAULT_RETRIES = 2;
inline constexpr std::array<int, 5> RETRYABLE_HTTP_STATUS_CODES{429, 500, 502, 503, 504};
// The most bytes of a reply body the client receives. The reply is one small JSON record; a
// body that runs on past this is cut off there and refused, so that a reply without end can
// neither exhaust memory nor hold the upload until its time-out.
inline constexpr std::size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;

// Every upload failure is one of these kinds; `code()` is the kind's CODE.
class FileUploadError : public host::RemoteError {
 public:
  static constexpr std::string_view CODE = "FILE_UPLOAD_ERROR";
  explicit FileUploadError(const std::string& message, std::exception_ptr cause = nullptr)
      : RemoteError(CODE, message, std::move(cause)) {}
  [[nodiscard]] std::string_view kind() const noexcept override { return "FileUploadError"; }

 protected:
  FileUploadError(std::string_view code, const std::string& message, std::exception_ptr cause)
      : RemoteError(code, message, std::move(cause)) {}
};

// The backend answered with an HTTP status that failed the upload.
class FileUploadHttpError : public FileUploadError {
 public:
  static constexpr std::string_view CODE = "FILE_UPLOAD_HTTP_ERROR";
  FileUploadHttpError(int status_code, const std::string& message)
      : FileUploadError(CODE, message, nullptr), status_code_(status_code) {}
  [[nodiscard]] std::string_view kind() const noexcept override { return "FileUploadHttpError"; }
  [[nodiscard]] int status_code() const noexcept { return status_code_; }

 private:
  int status_code_;
};

// The backend answered, but its reply's "code" says the upload failed.
class FileUploadBusinessError : public FileUploadError {
 public:
  static constexpr std::string_view CODE = "FILE_UPLOAD_BUSINESS_ERROR";
  FileUploadBusinessError(Json business_code, const std::string& message)
      : FileUploadError(CODE, message, nullptr), business_code_(std::move(business_code)) {}
  [[nodiscard]] std::string_view kind() const noexcept override { return "FileUploadBusinessError"; }
  // The reply's "code" as it came.
  [[nodiscard]] const Json& business_code() const noexcept { return business_code_; }

 private:
  Json business_code_;
};

// The reply could not be read as the record the backend promises.
class FileUploadBadJsonError : public FileUploadError {
 public:
  static constexpr std::string_view CODE = "FILE_UPLOAD_BAD_JSON";
  explicit FileUploadBadJsonError(const std::string& message, std::exception_ptr cause = nullptr)
      : FileUploadError(CODE, message, std::move(cause)) {}
  [[nodiscard]] std::string_view kind() const noexcept override { return "FileUploadBadJsonError"; }
};

// A finished upload.
struct FileUploadResult {
  // The download address, trimmed.
  const std::string url;
  // The backend's whole reply record.
  const Json raw;

  friend bool operator==(const FileUploadResult&, const FileUploadResult&) = default;
};

struct FileUploadClientOptions {
  std::string endpoint = {};
  std::string file_field = {};
  std::string folder = {};
  // "public" is a C++ keyword.
  std::string public_ = {};
  std::shared_ptr<host::AuthClient> auth_client = nullptr;
  std::optional<std::string> jwt = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
};

// What an upload waits with. Tests replace them; the defaults are the steady clock, a real
// sleep and DEFAULT_TIMEOUT.
struct UploadRuntime {
  // Seconds of a monotonic clock.
  std::function<double()> monotonic = nullptr;
  // Blocks for the given seconds.
  std::function<void(double)> sleep = nullptr;
  // How long one attempt may take.
  std::chrono::milliseconds timeout{std::chrono::seconds(DEFAULT_TIMEOUT)};
};

struct UploadOptions {
  std::string purpose = {};
  // Empty: the client's folder.
  std::string folder = {};
  // Empty: the client's public value.
  std::string public_ = {};
  // A record sent as one more form field; null or {} sends none.
  Json metadata = nullptr;
  // The name the backend stores the file under; empty: the local file's own name.
  std::string filename = {};
};

namespace detail {
struct PostArguments;
}

class FileUploadClient {
 public:
  using HeaderMap = std::map<std::string, std::string>;
  using CookieMap = std::map<std::string, std::string>;

  // Each empty text falls back to its environment variable, then to its default; without an
  // auth client a new one is made.
  explicit FileUploadClient(FileUploadClientOptions options = {}, UploadRuntime runtime = {});

  // True while `endpoint` is non-empty.
  [[nodiscard]] bool enabled() const noexcept { return !endpoint.empty(); }

  // Sends the file at `path` and returns the download address with the backend's reply.
  // Raises FileUploadError (or one of its kinds) for every failure the client judges, and
  // passes on unchanged the errors of authentication and of opening the file.
  FileUploadResult upload(const std::filesystem::path& path, const UploadOptions& options);

  std::string endpoint;
  std::string file_field;
  std::string folder;
  std::string public_;
  std::shared_ptr<host::AuthClient> auth_client;
  std::optional<std::string> jwt;
  std::optional<std::string> session_id;

 private:
  std::pair<HeaderMap, CookieMap> _get_auth(const std::string& alias) const;
  http::Response _post_with_retry(const std::filesystem::path& file_path, const detail::PostArguments& args) const;
  http::Response _post_once(const std::filesystem::path& file_path, const std::string& endpoint,
                            const detail::PostArguments& args) const;

  UploadRuntime runtime_;
};

}  // namespace tessaro::blobcourier
