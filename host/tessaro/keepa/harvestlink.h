#pragma once
// Stands in for the host's tessaro.keepa.harvestlink: the Keepa back-fill reconciler and
// submitter, as fakes that keep what they were built with.

#include "tessaro/shared/collection_storage/models.h"
#include "tessaro/shared/collection_storage/runtime.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace tessaro::host {

// Named arguments of the reconciler's constructor.
struct KeepaCollectionReconcilerOptions {
  std::filesystem::path output_dir;
  std::optional<DataEnvironment> data_environment;
  std::shared_ptr<CollectionOutbox> outbox;
};

class KeepaCollectionReconciler {
 public:
  static constexpr std::string_view source_system = "keepa";

  explicit KeepaCollectionReconciler(KeepaCollectionReconcilerOptions options)
      : options_(std::move(options)) {}

  // The arguments it was built with.
  [[nodiscard]] const KeepaCollectionReconcilerOptions& options() const noexcept { return options_; }

  // A back-fill pass of the fake finds nothing new: no submissions, the cursor unchanged.
  [[nodiscard]] ReconciliationBatch reconcile(const ReconcileRequest& request) const {
    return {{}, request.cursor};
  }

 private:
  KeepaCollectionReconcilerOptions options_;
};

// Hands finished Keepa results to the storage runtime it was built on.
class KeepaCollectionSubmitter {
 public:
  explicit KeepaCollectionSubmitter(CollectionStorageRuntime& runtime) noexcept : runtime_(&runtime) {}

  [[nodiscard]] CollectionStorageRuntime& runtime() const noexcept { return *runtime_; }

  // The runtime's answer: true when the outbox took the submission as a new job.
  bool submit(const CollectionSubmission& submission) const { return runtime_->submit(submission); }

 private:
  CollectionStorageRuntime* runtime_;
};

}  // namespace tessaro::host
