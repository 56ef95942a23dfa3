#pragma once
// What a spdlog logger wrote while a test ran: the capture takes the logger's sinks over and
// gives them back when it goes, so one test's lines never reach the next.

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::tests {

struct LogLine {
  std::string level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(std::shared_ptr<spdlog::logger> logger)
      : logger_(std::move(logger)), saved_(logger_->sinks()) {
    logger_->sinks() = {sink_};
  }
  ~LogCapture() { logger_->sinks() = saved_; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogLine> lines() const { return sink_->lines(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto level = spdlog::level::to_string_view(msg.level);
      lines_.push_back(
          {std::string(level.data(), level.size()), std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::vector<spdlog::sink_ptr> saved_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace tessaro::tests
