#pragma once
// Helper processes of the multi-process queue tests: spawning the helper program with its own
// time zone and clock, waiting for it, and reading the lines it logged.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tessaro::jobhopper::testing {

// Starts the helper program with `args`. `environment` adds to (or replaces in) the test's
// own environment: TZ, and JOBHOPPER_HELPER_NOW (seconds since the epoch) to fix the
// helper's clock.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment = {});

// Waits for a helper and returns its exit status (128 + signal when killed); kills it when it
// overruns so that a hang fails the test instead of the whole run.
int wait_for(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(90));

struct LogLine {
  std::string word;
  std::vector<std::string> fields;
};

std::vector<LogLine> read_log(const std::filesystem::path& path);

// Waits until the log's last line starts with one of `words`; false when `limit` passes first.
bool wait_for_line(const std::filesystem::path& log, const std::vector<std::string>& words,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// Seconds since the epoch, as JOBHOPPER_HELPER_NOW takes them.
std::string epoch_text(std::chrono::system_clock::time_point instant);

}  // namespace tessaro::jobhopper::testing
