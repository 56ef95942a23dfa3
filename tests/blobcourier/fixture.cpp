#include "fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace tessaro::blobcourier::testing {
namespace {

// The ones the client reads; every test starts with none of them set.
constexpr std::string_view CLIENT_VARIABLES[] = {ENV_FILE_UPLOAD_ENDPOINT, ENV_FILE_UPLOAD_FIELD,
                                                 ENV_FILE_UPLOAD_FOLDER, ENV_FILE_UPLOAD_PUBLIC,
                                                 ENV_FILE_UPLOAD_RETRIES};

}  // namespace

ScopedEnv::ScopedEnv(std::string_view name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

UploadTest::UploadTest() {
  for (std::string_view name : CLIENT_VARIABLES)
    env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string leaf =
      "blobcourier-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name();
  std::replace(leaf.begin(), leaf.end(), '/', '_');  // parameterised names hold slashes
  dir_ = fs::temp_directory_path() / leaf;
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  saved_vanto_url_ = host::VANTO_URL;
  capture_ = std::make_unique<tessaro::tests::LogCapture>(detail::_logger());
}

UploadTest::~UploadTest() {
  host::VANTO_URL = saved_vanto_url_;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

fs::path UploadTest::write_file(const std::string& name, const std::string& content) {
  const fs::path path = dir_ / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

FileUploadClient UploadTest::client(FileUploadClientOptions options) {
  if (!options.auth_client) options.auth_client = auth_;
  return FileUploadClient(std::move(options), UploadRuntime{
                                                  .monotonic = [this] { return now_; },
                                                  .sleep =
                                                      [this](double seconds) {
                                                        sleeps_.push_back(seconds);
                                                        now_ += seconds;
                                                      },
                                                  .timeout = timeout_,
                                              });
}

std::vector<LogLine> UploadTest::log_lines() const { return capture_->lines(); }

std::string UploadTest::everything_shown(const std::exception* error) const {
  std::string all;
  for (const auto& line : log_lines()) all += line.text + "\n";
  if (error) all += error->what();
  return all;
}

std::string ok_reply(const std::string& url) { return R"({"code":0,"data":{"url":")" + url + R"("}})"; }

}  // namespace tessaro::blobcourier::testing
