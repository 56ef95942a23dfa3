#include "fixture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace tessaro::blobcourier::testing {
namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(spdlog::level::to_string_view(msg.level).data(),
                                  spdlog::level::to_string_view(msg.level).size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// The ones the client reads; every test starts with none of them set.
constexpr std::string_view CLIENT_VARIABLES[] = {ENV_FILE_UPLOAD_ENDPOINT, ENV_FILE_UPLOAD_FIELD,
                                                 ENV_FILE_UPLOAD_FOLDER, ENV_FILE_UPLOAD_PUBLIC,
                                                 ENV_FILE_UPLOAD_RETRIES};

}  // namespace

struct UploadTest::Capture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::vector<spdlog::sink_ptr> saved;
};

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

UploadTest::UploadTest() : capture_(std::make_unique<Capture>()) {
  for (std::string_view name : CLIENT_VARIABLES) env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string leaf = "blobcourier-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name();
  std::replace(leaf.begin(), leaf.end(), '/', '_');  // parameterised names hold slashes
  dir_ = fs::temp_directory_path() / leaf;
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  saved_vanto_url_ = host::VANTO_URL;
  auto logger = detail::_logger();
  capture_->saved = logger->sinks();
  logger->sinks() = {capture_->sink};
}

UploadTest::~UploadTest() {
  detail::_logger()->sinks() = capture_->saved;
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

std::vector<LogLine> UploadTest::log_lines() const { return capture_->sink->lines(); }

std::string UploadTest::everything_shown(const std::exception* error) const {
  std::string all;
  for (const auto& line : log_lines()) all += line.text + "\n";
  if (error) all += error->what();
  return all;
}

std::string ok_reply(const std::string& url) { return R"({"code":0,"data":{"url":")" + url + R"("}})"; }

}  // namespace tessaro::blobcourier::testing
