/*
 * Finds job result files in the output directory that completed after a cut-over and were modified
 * after a cursor of nanoseconds, and turns each readable one not yet in the outbox into a
 * collection submission. reconcile parses the cut-over, gets the sorted candidates from
 * _result_candidates, reads each with _read_success_result, drops files lacking job_id, scenario
 * or geo and jobs the outbox already holds, and stops at the limit. The batch carries the new
 * cursor, the latest stamp fully examined, so a pass given that cursor skips what this one saw.
 * The output directory is expanded once, at construction.
 */
#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/google_trends/harvestlink/harvestlink_internal.h"

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tessaro::harvestlink {
namespace detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// An empty user name means the current user: HOME first, then the password entry of the real user
// id. Any other name is looked up by name. nullopt when neither gives a directory.
std::optional<std::string> home_of(std::string_view user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME")) return std::string(home);
    if (const passwd* entry = ::getpwuid(::getuid())) return std::string(entry->pw_dir);
    return std::nullopt;
  }
  if (const passwd* entry = ::getpwnam(std::string(user).c_str())) return std::string(entry->pw_dir);
  return std::nullopt;
}

// A key value of a result file as text: missing and false values give "", texts and
// numbers their text form; the result is trimmed.
std::string key_text(const Json& result, std::string_view key) {
  const Json value = member_or_null(result, key);
  if (!truthy(value)) return {};
  return strip(text_form(value));
}

}  // namespace

// Every "Z" in the text is replaced, not only a trailing one: "10:00Z" becomes "10:00+00:00".
// Errors of parse_iso_datetime pass through.
Microseconds _parse_datetime(std::string_view value) {
  std::string text(value);
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) {
    text.replace(at, 1, "+00:00");
  }
  return parse_iso_datetime(text).utc();
}

Microseconds _file_time(std::int64_t ns) {
  // Floor division, since C++ division truncates toward zero: for ns = -1 the quotient is 0 and
  // the remainder -1, so sec = -1 and nsec = 999 999 999. nsec always lies in [0, 1e9).
  const std::int64_t sec = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  const std::int64_t nsec = ns - sec * 1'000'000'000;
  // The host reads the time as a float of seconds and rounds its fraction to microseconds.
  const double stamp = static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
  double whole = 0;
  // modf gives the fraction with the sign of the stamp, scaled here to microseconds.
  double fraction = std::modf(stamp, &whole) * 1e6;
  // In the default rounding mode nearbyint rounds halves to even, so 2.5 µs becomes 2 and 3.5 µs
  // becomes 4.
  fraction = std::nearbyint(fraction);
  // Rounding can reach a full second: 0.9999996 s gives 999 999.6, then 1 000 000, which carries
  // into the whole seconds. A negative fraction borrows a second instead.
  if (fraction >= 1e6) {
    fraction -= 1e6;
    whole += 1;
  } else if (fraction < 0) {
    fraction += 1e6;
    whole -= 1;
  }
  return Microseconds{seconds{static_cast<std::int64_t>(whole)} +
                      microseconds{static_cast<std::int64_t>(fraction)}};
}

// If the home directory is unknown, the "~" stays in the path. If absolute fails, the path is
// returned as it is. If weakly_canonical fails, the absolute path is only normalized lexically.
// Links are resolved only in the part of the path that exists.
fs::path _expand_output_dir(const fs::path& output_dir) {
  fs::path path = output_dir;
  const std::string& text = output_dir.native();
  if (!text.empty() && text[0] == '~') {
    const auto slash = text.find('/');
    // The user is the text between "~" and the first slash: "~/x" gives "" (the current user),
    // "~name/x" gives "name".
    const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (const auto home = home_of(user)) {
      path = fs::path(*home);
      if (slash != std::string::npos) path /= text.substr(slash + 1);
    }
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

// Only the direct entries of output_dir are looked at. A directory that cannot be opened gives an
// empty list, and an error while iterating ends the scan with what was found so far.
std::vector<Candidate> _result_candidates(const fs::path& output_dir,
                                          const ResultCandidatesOptions& options) {
  std::vector<std::pair<Candidate, std::string>> found;
  std::error_code ec;
  fs::directory_iterator entries(output_dir, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) break;
    fs::path result_path = entries->path() / RESULT_FILE;
    struct stat status {};
    // stat follows symbolic links, so a linked job directory counts. An entry with no result.json
    // that stat can reach, a plain file among them, is skipped.
    if (::stat(result_path.c_str(), &status) != 0) continue;
    const std::int64_t ns =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    // The cursor is compared with the raw nanoseconds. The cut-over is compared with the time
    // rounded to the microsecond.
    if (ns <= options.cursor) continue;
    const Microseconds completed_at = _file_time(ns);
    if (completed_at <= options.cutover) continue;
    found.push_back(
        {Candidate{ns, std::move(result_path), completed_at}, entries->path().filename().native()});
  }
  // The directory name is kept only to break ties between equal stamps.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.completed_ns, a.second) < std::tie(b.first.completed_ns, b.second);
  });
  std::vector<Candidate> candidates;
  candidates.reserve(found.size());
  for (auto& [candidate, name] : found) candidates.push_back(std::move(candidate));
  return candidates;
}

std::optional<Json> _read_success_result(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as a read failure: reaching the end of the file sets eof and fail, and both
  // are expected.
  if (in.bad()) return std::nullopt;
  try {
    // Read as the parser reads it, so that the back-fill skips exactly the files the parser
    // would refuse. Bytes that are not UTF-8 make a file as damaged as malformed JSON.
    Json value = decode_json_file(text);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

}  // namespace detail

GoogleTrendsCollectionReconciler::GoogleTrendsCollectionReconciler(
    GoogleTrendsCollectionReconcilerOptions options)
    : output_dir_(detail::_expand_output_dir(options.output_dir)),
      data_environment_(std::move(options.data_environment)),
      outbox_(std::move(options.outbox)) {
  // The output directory is already expanded when this check runs.
  if (!outbox_) throw ValueError("outbox is required");
}

ReconciliationBatch GoogleTrendsCollectionReconciler::reconcile(const ReconcileOptions& options) const {
  const Microseconds cutover = detail::_parse_datetime(options.cutover_at);
  std::int64_t next_cursor = options.cursor;
  // A limit of zero or below counts as 1.
  const std::int64_t max_submissions = std::max<std::int64_t>(options.limit, 1);
  std::vector<CollectionSubmission> submissions;

  for (const auto& candidate :
       detail::_result_candidates(output_dir_, {.cutover = cutover, .cursor = options.cursor})) {
    // The limit is checked before each candidate, so the loop stops at the first candidate after
    // the limit is reached.
    if (static_cast<std::int64_t>(submissions.size()) >= max_submissions) {
      // Files of the stamp the pass stops in are examined again by the next pass.
      if (candidate.completed_ns == next_cursor) next_cursor = std::max(options.cursor, next_cursor - 1);
      break;
    }
    // The cursor moves past every candidate examined, including those skipped below as unreadable,
    // incomplete or already in the outbox. They are not examined again.
    next_cursor = std::max(next_cursor, candidate.completed_ns);
    const auto result = detail::_read_success_result(candidate.result_path);
    if (!result) continue;
    std::string job_id = detail::key_text(*result, "job_id");
    std::string scenario = detail::key_text(*result, "scenario");
    std::string geo = detail::key_text(*result, "geo");
    if (job_id.empty() || scenario.empty() || geo.empty()) continue;
    if (outbox_->contains({.source_system = std::string(source_system),
                           .source_job_id = job_id,
                           .data_environment = data_environment_})) {
      continue;
    }
    submissions.emplace_back(host::CollectionSubmissionFields{
        .source_system = std::string(source_system),
        .source_job_id = std::move(job_id),
        .producer_service = "mcp",
        .scenario = std::move(scenario),
        .site = std::move(geo),
        .data_environment = data_environment_,
        .ingestion_mode = "live",
        .result_path = candidate.result_path.native(),
        .completed_at = format_iso_seconds(candidate.completed_at, "+00:00")});
  }
  return ReconciliationBatch(std::move(submissions), next_cursor);
}

}  // namespace tessaro::harvestlink
