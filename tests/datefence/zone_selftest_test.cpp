// The Asia/Shanghai zone with its fixed-offset fallback, and the self-test program.

#include "test_util.h"

#include "tessaro/common/clock.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tests/support/time.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace datefence_test;
namespace detail = tessaro::datefence::detail;
using tessaro::Json;
using tessaro::tests::utc;

// For an unknown id, ICU's createTimeZone returns its unknown zone rather than null. Zone must
// still treat that as a failed load.
std::unique_ptr<icu::TimeZone> zone_named(const char* id) {
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString(id)));
}

TEST(DatefenceZone, IanaZoneIsLoaded) {
  // A Zone built from load_iana_zone uses the full Shanghai rules, as does the shared TZ(), so
  // neither reports a fixed offset.
  const detail::Zone zone(detail::load_iana_zone);
  EXPECT_FALSE(zone.is_fixed_offset());
  EXPECT_FALSE(detail::TZ().is_fixed_offset());
  // 00:30 on 1 January 2027 in Shanghai is 16:30 UTC the day before.
  EXPECT_EQ(zone.today(utc(2026, 12, 31, 16, 30)), day("2027-01-01"));
  EXPECT_EQ(zone.today(utc(2026, 12, 31, 15, 59)), day("2026-12-31"));
  // Shanghai kept summer time in 1988: 15:30 UTC was already the next day there.
  EXPECT_EQ(zone.today(utc(1988, 7, 15, 15, 30)), day("1988-07-16"));
}

// Four loader failures are covered: a null pointer, a throw, an unknown id and an empty
// ZoneLoader. Each must give the fixed UTC+8 zone, which agrees with the IANA zone except where
// summer time applied.
TEST(DatefenceZone, AnyLoaderFailureFallsBackToUtcPlusEight) {
  const std::vector<detail::ZoneLoader> failing = {
      [] { return std::unique_ptr<icu::TimeZone>(); },
      []() -> std::unique_ptr<icu::TimeZone> { throw std::runtime_error("no zone data"); },
      [] { return zone_named("No/Such_Zone"); },
      detail::ZoneLoader{},
  };
  for (const auto& loader : failing) {
    const detail::Zone zone(loader);
    EXPECT_TRUE(zone.is_fixed_offset());
    EXPECT_EQ(zone.today(utc(2026, 12, 31, 16, 30)), day("2027-01-01"));
    EXPECT_EQ(zone.today(utc(2026, 12, 31, 15, 59)), day("2026-12-31"));
    // A fixed offset knows no summer time.
    EXPECT_EQ(zone.today(utc(1988, 7, 15, 15, 30)), day("1988-07-15"));
  }
}

TEST(DatefenceZone, ParseWithoutTodayReadsTheClockInShanghai) {
  // The ScopedClock lives for the whole test, so both parse calls see 16:30 UTC on 31 December
  // 2026. That is already 2027-01-01 in Shanghai, so the default window runs 2026-12-03 to
  // 2027-01-01 and 今年 starts 2027-01-01.
  const tessaro::clock::ScopedClock clock(utc(2026, 12, 31, 16, 30));
  const Json record = tessaro::datefence::parse("");
  EXPECT_EQ(record["reference_date"], "2027-01-01");
  EXPECT_EQ(record["reference_year"], 2027);
  EXPECT_EQ(record["start"], "2026-12-03");
  EXPECT_EQ(record["end"], "2027-01-01");
  EXPECT_EQ(record["timezone"], "Asia/Shanghai");
  EXPECT_EQ(tessaro::datefence::parse("今年")["start"], "2027-01-01");
}

// The self-test program sits beside this test program in build/bin/.
std::string program_path() {
  // Reads this process's own executable path through /proc/self/exe, which is Linux-only.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "datefence").string();
}

struct ProgramRun {
  // status stays -1 when the child did not exit normally.
  int status = -1;
  std::string out;
};

// The child sends its stdout into the pipe and runs the program. It exits with 127 when execv
// fails.
ProgramRun run_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv_storage = {program_path()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file and the loop would
  // block.
  close(pipe_fds[1]);
  ProgramRun run;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer.data(), buffer.size())) > 0) {
    run.out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  // waitpid runs only after all output is read, so a child filling the pipe buffer cannot stall
  // while the parent waits.
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The record the program must print for `query`, on the date it reports as today.
std::string expected_output(const std::string& query, const Json& printed) {
  const std::string today = printed.at("reference_date").get<std::string>();
  const Json record =
      tessaro::datefence::parse(query, tessaro::datefence::ParseOptions{.today = day(today.c_str())});
  // The trailing newline matches the one the program prints after the indented record.
  return tessaro::write_json(record, tessaro::JsonForm::indented) + "\n";
}

TEST(DatefenceSelfTest, JoinsArgumentsAndPrintsTheIndentedRecord) {
  const ProgramRun run = run_program({"近7天", "环比"});
  ASSERT_EQ(run.status, 0);
  const Json printed = tessaro::parse_json(run.out);
  EXPECT_EQ(printed["label_zh"], "近7天（含今天）");
  EXPECT_EQ(printed["comparison"]["type"], "period_over_period");
  // The arguments are joined with one blank, so the output must equal parsing "近7天 环比" on the same
  // date.
  EXPECT_EQ(run.out, expected_output("近7天 环比", printed));
  // The indented form uses one space per level, and start comes first.
  EXPECT_EQ(run.out.rfind("{\n \"start\": \"", 0), 0u);
  EXPECT_NE(run.out.find("\n \"label_zh\": \"近7天（含今天）\",\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n \"comparison\": {\n  \"type\": \"period_over_period\",\n"), std::string::npos);
}

TEST(DatefenceSelfTest, JoinsWithOneBlank) {
  // 「上 周」 is no week word; joined without the blank it would be last week.
  const ProgramRun run = run_program({"上", "周"});
  ASSERT_EQ(run.status, 0);
  const Json printed = tessaro::parse_json(run.out);
  EXPECT_EQ(printed["is_default"], true);
  EXPECT_EQ(run.out, expected_output("上 周", printed));
}

TEST(DatefenceSelfTest, NoArgumentsGiveTheDefaultWindow) {
  const ProgramRun run = run_program({});
  ASSERT_EQ(run.status, 0);
  const Json printed = tessaro::parse_json(run.out);
  EXPECT_EQ(printed["is_default"], true);
  EXPECT_EQ(printed["end"], printed["reference_date"]);
  EXPECT_EQ(run.out, expected_output("", printed));
}

TEST(DatefenceSelfTest, InvalidUtf8FailsWithoutOutput) {
  // Invalid UTF-8 in an argument ends the program with status 1 and nothing on stdout.
  const ProgramRun run = run_program({"近7天\xff"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
}

}  // namespace
