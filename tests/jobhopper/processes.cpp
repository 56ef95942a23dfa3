/*
 * Starts the stress helper program as a child process, waits for it under a deadline, and parses
 * the logs it writes. spawn passes the test's own environment with `environment` laid over it;
 * wait_for polls the child without blocking and turns its end into a single exit code. read_log
 * splits every line on whitespace into a leading word and its fields, and wait_for_line polls
 * read_log until the last line starts with an expected word.
 */
#include "processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tessaro::jobhopper::testing {

// Copies every inherited variable whose name `environment` does not set, then appends the
// overrides, so a TZ passed in replaces the inherited TZ instead of appearing twice.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto name = text.substr(0, text.find('='));
    // The name is the text before the first '='; an entry without '=' counts as its whole text.
    if (environment.count(name) == 0) variables.push_back(text);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into the strings of `variables` and `arguments`, so both vectors must stay
  // unchanged until posix_spawn returns; `args` is copied because only non-const strings give a
  // char*.
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  std::vector<std::string> arguments = args;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(JOBHOPPER_STRESS_HELPER));
  for (auto& arg : arguments) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, JOBHOPPER_STRESS_HELPER, nullptr, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot spawn the helper");
  }
  return pid;
}

int wait_for(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A child killed by SIGKILL (9) yields 128 + 9 = 137, the value the tests expect for a killed
    // worker.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The overrunning child is killed and reaped first, so it leaves no zombie; -1 matches no
      // real exit status.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<LogLine> read_log(const std::filesystem::path& path) {
  std::vector<LogLine> lines;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    std::istringstream parts(text);
    LogLine line;
    // An empty line yields a LogLine with an empty word and no fields.
    parts >> line.word;
    for (std::string field; parts >> field;) line.fields.push_back(field);
    lines.push_back(std::move(line));
  }
  return lines;
}

bool wait_for_line(const std::filesystem::path& log, const std::vector<std::string>& words,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto lines = read_log(log);
    // Only the last line counts, so a matching line that is followed by later lines does not end
    // the wait.
    if (!lines.empty() && std::find(words.begin(), words.end(), lines.back().word) != words.end())
      return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

std::string epoch_text(std::chrono::system_clock::time_point instant) {
  // Truncates to whole seconds.
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count());
}

}  // namespace tessaro::jobhopper::testing
