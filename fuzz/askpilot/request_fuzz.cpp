// Dataset selection over the example account and the shipped rules for any request: the
// first byte picks top_n and whether the instant dataset may be recommended, the rest is the
// request, as bytes. A request in order is always answered, with a contract that keeps its
// properties; anything else is refused with the error it calls for.

#include "askpilot/contract_checks.h"
#include "fuzz_support.h"
#include "tessaro/common/json.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/resources.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tessaro::Json;
namespace askpilot = tessaro::askpilot;

const Json& cards() {
  static const Json loaded = askpilot::load_authorized_cards(tessaro::host::PayloadMetadataAdapter(
      tessaro::host::read_metadata_payload(TESSARO_DEFAULT_SOURCE_DIR "/examples/account/metadata.json")));
  return loaded;
}

const Json& rules() {
  static const Json document =
      tessaro::parse_json(tessaro::host::resources::read_text(tessaro::host::resources::INTENT_RULES));
  return document;
}

// The one refusal a request calls for, or "" when it is in order.
std::string refusal_for(std::string_view query, int top_n) {
  if (!tessaro::is_valid_utf8(query)) return "invalid_utf8";
  if (tessaro::cp_length(query) > askpilot::MAX_QUERY_CHARS) return "query_too_long";
  if (top_n < 1) return "invalid_top_n";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int top_n = static_cast<int>(data[0] % 6) - 1;
  const askpilot::PlanQueryOptions options{.recommend_default_dataset = (data[0] & 0x80) == 0};
  const std::string_view query(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string expected = refusal_for(query, top_n);
  Json contract;
  try {
    contract = askpilot::plan_query(query, cards(), rules(), top_n, options);
  } catch (const tessaro::Error& error) {
    if (error.what() != expected) {
      tessaro::fuzz::fail("refused with " + std::string(error.kind()) + ":" + error.what() + " instead of \"" +
                          expected + "\"");
    }
    return 0;
  } catch (const std::exception& error) {
    tessaro::fuzz::fail(std::string("foreign exception: ") + error.what());
  }
  tessaro::fuzz::check(expected.empty(), "answered a request that must be refused");
  tessaro::fuzz::check_contract(contract, cards(), top_n);
  return 0;
}
