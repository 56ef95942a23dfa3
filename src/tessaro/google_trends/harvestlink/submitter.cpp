/*
 * Builds a collection submission for one finished Google Trends job from the call's result and
 * request, and returns the answer of the storage runtime's submit.
 */
#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/google_trends/harvestlink/harvestlink_internal.h"

namespace tessaro::harvestlink {

GoogleTrendsCollectionSubmitter::GoogleTrendsCollectionSubmitter(
    std::shared_ptr<detail::StorageRuntime> runtime)
    : runtime_(std::move(runtime)) {
  if (!runtime_) throw ValueError("runtime is required");
}

bool GoogleTrendsCollectionSubmitter::operator()(const SubmitterCallOptions& options) const {
  const auto& configured = runtime_->settings().data_environment;
  // The configured data environment, trimmed, or "" when none is configured.
  const DataEnvironment data_environment = configured ? strip(*configured) : std::string();
  const CollectionSubmission submission(
      {.source_system = std::string(GoogleTrendsCollectionReconciler::source_system),
       .source_job_id = options.result.job_id,
       .producer_service = "mcp",
       .scenario = options.request.scenario,
       .site = options.result.geo,
       .data_environment = data_environment,
       .ingestion_mode = "live",
       .result_path = options.result.result_path});
  return runtime_->submit(submission);
}

}  // namespace tessaro::harvestlink
