#pragma once
// Shared ground of the upload tests: a clean environment, a temporary directory, a fake
// monotonic clock that only the recorded sleeps move, a counting auth client, and the trace
// lines the client logged.

#include "tessaro/auth/auth.h"
#include "tessaro/shared/blobcourier/blobcourier.h"
#include "tessaro/shared/blobcourier/blobcourier_internal.h"
#include "testing/http/scripted_server.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::blobcourier::testing {

using tessaro::testing::Action;
using tessaro::testing::closed_port;
using tessaro::testing::Part;
using tessaro::testing::Request;
using tessaro::testing::ScriptedServer;

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the guard.
class ScopedEnv {
 public:
  ScopedEnv(std::string_view name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

using tessaro::tests::LogLine;

class UploadTest : public ::testing::Test {
 protected:
  UploadTest();
  ~UploadTest() override;

  // A file of `content` under the test's directory.
  fs::path write_file(const std::string& name, const std::string& content);
  // A client whose unset options come from the test's defaults (the counting auth client,
  // the fake clock and sleep, a short time-out).
  FileUploadClient client(FileUploadClientOptions options = {});

  std::vector<LogLine> log_lines() const;
  // Every text the client could have shown: log lines and the message of `error`, if any.
  std::string everything_shown(const std::exception* error = nullptr) const;

  fs::path dir_;
  std::shared_ptr<host::AuthClient> auth_ = std::make_shared<host::AuthClient>();
  double now_ = 1000.0;
  std::vector<double> sleeps_;
  std::chrono::milliseconds timeout_{300};

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string saved_vanto_url_;
  std::unique_ptr<tessaro::tests::LogCapture> capture_;
};

// The body of a successful reply whose download address is `url`.
std::string ok_reply(const std::string& url = "https://cdn.example/f/1");

}  // namespace tessaro::blobcourier::testing
