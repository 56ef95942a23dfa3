#pragma once
// Google Trends jobs into shared collection storage: the submitter hands one succeeded job
// to the storage runtime's outbox; the reconciler back-fills the jobs whose result file
// reached the disk but never the outbox, pass after pass, by a file-time watermark.

#include "tessaro/google_trends/domain/models.h"
#include "tessaro/shared/collection_storage/models.h"
#include "tessaro/shared/collection_storage/runtime.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tessaro::harvestlink {

using host::CollectionSubmission;
using host::DataEnvironment;
using host::GoogleTrendsScenarioRequest;
using host::GoogleTrendsScenarioResult;
using host::ReconciliationBatch;

namespace detail {
// What the adapters use of the host's objects: the runtime's `settings` and `submit`, the
// outbox's `contains`. The host's own types serve directly.
using StorageRuntime = host::CollectionStorageRuntime;
using Outbox = host::CollectionOutbox;
}  // namespace detail

// Named arguments of the submitter's call.
struct SubmitterCallOptions {
  GoogleTrendsScenarioRequest request;
  GoogleTrendsScenarioResult result;
};

class GoogleTrendsCollectionSubmitter {
 public:
  // ValueError for a null runtime.
  explicit GoogleTrendsCollectionSubmitter(std::shared_ptr<detail::StorageRuntime> runtime);

  [[nodiscard]] const std::shared_ptr<detail::StorageRuntime>& runtime() const noexcept { return runtime_; }

  // Builds the job's submission and returns what the runtime's `submit` answers. ValueError
  // when the submission record refuses a field; the runtime's error when it is not started.
  bool operator()(const SubmitterCallOptions& options) const;

 private:
  std::shared_ptr<detail::StorageRuntime> runtime_;
};

struct GoogleTrendsCollectionReconcilerOptions {
  std::filesystem::path output_dir;
  std::string data_environment;
  std::shared_ptr<detail::Outbox> outbox;
};

// Named arguments of a back-fill pass.
struct ReconcileOptions {
  std::string cutover_at;
  std::int64_t cursor = 0;
  std::int64_t limit = 100;
};

class GoogleTrendsCollectionReconciler {
 public:
  static constexpr std::string_view source_system = "google_trends";

  // `output_dir` with a leading "~" expanded, made absolute and with symbolic links
  // resolved; it need not exist. `data_environment` is kept exactly as given. ValueError for
  // a null outbox.
  explicit GoogleTrendsCollectionReconciler(GoogleTrendsCollectionReconcilerOptions options);

  [[nodiscard]] const std::filesystem::path& output_dir() const noexcept { return output_dir_; }
  [[nodiscard]] const std::string& data_environment() const noexcept { return data_environment_; }
  [[nodiscard]] const std::shared_ptr<detail::Outbox>& outbox() const noexcept { return outbox_; }

  // One pass: the submissions of result files newer than `cursor` (file modification time,
  // nanoseconds since the epoch) and completed after `cutover_at` that the outbox lacks, at
  // most max(limit, 1) of them, and the cursor for the next pass. ValueError when
  // `cutover_at` is no ISO 8601 date-time, or when a submission record refuses a field.
  [[nodiscard]] ReconciliationBatch reconcile(const ReconcileOptions& options) const;

 private:
  std::filesystem::path output_dir_;
  std::string data_environment_;
  std::shared_ptr<detail::Outbox> outbox_;
};

}  // namespace tessaro::harvestlink
