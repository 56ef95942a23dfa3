// The evidence contract on any parsed query result: it is built or refused with the
// project's own error, and what is built stays within its byte cap and its evidence cap.

#include "fuzz_support.h"
#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/proofpact/proofpact.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

using tessaro::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the evidence cap (0 and negatives must be refused, not crash).
  const std::int64_t cap = static_cast<std::int64_t>(data[0] % 40) - 2;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Json source;
  if (!tessaro::fuzz::completes([&] { source = tessaro::parse_json(text); })) return 0;

  Json contract;
  if (!tessaro::fuzz::completes([&] { contract = tessaro::proofpact::build_proofpact(source, cap); })) return 0;
  tessaro::fuzz::check(cap >= 1, "a cap below 1 was accepted");
  tessaro::fuzz::check(tessaro::compact_json_size(contract) <= tessaro::proofpact::MAX_OUTPUT_BYTES,
                       "contract over its byte cap");
  tessaro::fuzz::check(contract.at("contract") == "proofpact_v1", "contract name");
  const Json& required = contract.at("required_evidence");
  tessaro::fuzz::check(required.is_array() && required.size() <= static_cast<std::size_t>(cap),
                       "more required evidence than the cap");
  tessaro::fuzz::check(contract.at("missing_paths").size() <= static_cast<std::size_t>(cap),
                       "more missing paths than the cap");
  return 0;
}
