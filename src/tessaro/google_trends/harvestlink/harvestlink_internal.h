#pragma once
// Private parts of harvestlink, shared with its tests.

#include "tessaro/common/datetime.h"
#include "tessaro/common/json.h"
#include "tessaro/google_trends/harvestlink/harvestlink.h"

#include <optional>
#include <vector>

namespace tessaro::harvestlink::detail {

inline constexpr std::string_view RESULT_FILE = "result.json";

// One result file newer than the cursor and the cut-over.
struct Candidate {
  std::int64_t completed_ns;          // modification time, nanoseconds since the epoch
  std::filesystem::path result_path;  // below the absolute output directory
  Microseconds completed_at;          // the same time in UTC, to the microsecond

  bool operator==(const Candidate&) const = default;
};

// The cut-over as a UTC instant: "Z" read as "+00:00", a date alone as its midnight, a
// time without offset as UTC. ValueError for a text that is no ISO 8601 date-time.
Microseconds _parse_datetime(std::string_view value);

struct ResultCandidatesOptions {
  Microseconds cutover;
  std::int64_t cursor;
};

// Every "*/result.json" below `output_dir` (hidden job directories and symbolic links to
// directories included) modified strictly after `cursor` and completed strictly after
// `cutover`, oldest first, ties in the order of the job directories' names.
std::vector<Candidate> _result_candidates(const std::filesystem::path& output_dir,
                                          const ResultCandidatesOptions& options);

// The decoded top-level object of a result file, or nullopt when the file cannot be read,
// is not UTF-8, is not JSON or holds something other than an object.
std::optional<Json> _read_success_result(const std::filesystem::path& path);

// The host's form of a file time given in nanoseconds: its fractional seconds rounded to the
// microsecond, half to even.
Microseconds _file_time(std::int64_t ns);

// The directory as the reconciler keeps it: "~" expanded, absolute, links resolved.
std::filesystem::path _expand_output_dir(const std::filesystem::path& output_dir);

}  // namespace tessaro::harvestlink::detail
