// The planning entry on a hostile request over the example account, with callbacks whose
// results the input also picks: a contract comes out, or one of the project's own errors; a
// contract holds its byte cap, names its contract and query mode, and reads back equal from
// its compact text.
//
// The first byte picks the callbacks: bits 0-1 the platform enumeration (the account's
// values, raising, null, or values taken from the input), bit 2 whether other enumerations
// raise, bit 3 no automatic enumeration, bit 4 platform values passed in, bit 5 an empty
// account with a refresh that returns the example account. The rest is the request; after a
// "\n\n" the part before it is the request and each line of the rest an enumerated value.

#include "fuzz_support.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tessaro::Json;
using tessaro::fuzz::check;
using tessaro::fuzz::completes;

const Json& example_payload() {
  static const Json payload = tessaro::host::read_metadata_payload(TESSARO_EXAMPLE_ACCOUNT);
  return payload;
}

const tessaro::host::PayloadMetadataAdapter& example_account() {
  static const tessaro::host::PayloadMetadataAdapter adapter(example_payload());
  return adapter;
}

const tessaro::host::PayloadMetadataAdapter& empty_account() {
  static const tessaro::host::PayloadMetadataAdapter adapter(Json::object());
  return adapter;
}

const Json& permission_values() {
  static const Json values = tessaro::parse_json(R"({
    "920001": {"platform_name": ["Amazon SC", "Amazon Vendor Central", "Walmart US"]},
    "920002": {"channel_name": ["栖橙谷-美国", "栖橙谷-加拿大", "veltra-shopify-美国", "禾岚仕-日本"]},
    "920003": {"country_name": ["美国", "加拿大", "英国", "德国", "日本"]},
    "920004": {"dept_name": ["运营一部", "运营二部", "项目九部", "运营中心"]},
    "920005": {"sell_sku": ["KR-UX-PD-402-319", "mirt5290417"], "ed_sku": ["MIRT5290417"],
               "model": ["QTM-352"], "spu": ["QTM-352", "VT-10"], "product_name": ["静音加湿器"]},
    "920006": {"brand_name": ["VELTRA", "禾岚仕"]}})");
  return values;
}

Json lines_of(std::string_view text) {
  Json values = Json::array();
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    values.push_back(std::string(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return values;
}

void check_contract(const Json& contract) {
  check(contract.is_object(), "contract is no record");
  check(contract.at("contract") == tessaro::askbrief::MODEL_CONTRACT, "contract name");
  const Json& mode = contract.at("query_mode");
  check(mode == "dataset_query" || mode == "chart_uuid", "query mode");
  const Json& status = contract.at("status");
  check(status == "planned" || status == "clarify_required" || status == "blocked", "status");
  const std::string text = tessaro::write_json(contract);
  check(text.size() <= tessaro::askbrief::MAX_OUTPUT_BYTES, "contract over its byte cap");
  check(tessaro::compact_json_size(contract) == text.size(), "measured size differs from the text");
  check(tessaro::parse_json(text) == contract, "contract does not read back equal");
  const Json& ref = contract.at("execution_ref");
  check(ref.at("user_visible") == false, "execution reference shown to the user");
  if (mode == "chart_uuid") {
    if (status == "planned") {
      // The identifier goes into a shell command unquoted.
      const std::string& uuid = ref.at("chart_uuid").get_ref<const std::string&>();
      for (const char c : uuid) {
        check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                  c == '-',
              "chart identifier outside its alphabet");
      }
      check(uuid.front() != '-', "chart identifier reads as an option");
    }
    return;
  }
  // A template only for a plan that may run; a catalogue for every dataset query that may not.
  if (status != "planned") {
    check(!ref.contains("query_template"), "a template on a contract that may not run");
    check(ref.contains("fallback_catalog"), "an unplanned contract without its catalogue");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);
  Json input_values = Json::array();
  if (const std::size_t split = request.find("\n\n"); split != std::string_view::npos) {
    input_values = lines_of(request.substr(split + 2));
    request = request.substr(0, split);
  }

  const int platform_mode = flags & 3;
  const bool others_raise = (flags & 4) != 0;
  tessaro::askbrief::BuildModelAskbriefOptions options;
  options.auto_enum = (flags & 8) == 0;
  options.enum_fn = [&](const Json& table_id, const std::string& field, int) -> Json {
    if (field == "platform_name") {
      if (platform_mode == 1) throw tessaro::OsError("enumeration_timeout");
      if (platform_mode == 2) return nullptr;
      if (platform_mode == 3) return input_values;
    } else if (others_raise) {
      throw tessaro::RuntimeError("enumeration_failed");
    }
    const std::string key =
        table_id.is_string() ? table_id.get<std::string>() : tessaro::write_json(table_id);
    const Json& all = permission_values();
    if (!all.contains(key) || !all.at(key).contains(field)) return Json::array();
    return all.at(key).at(field);
  };
  const bool refreshed = (flags & 32) != 0;
  int refreshes = 0;
  if (refreshed) {
    options.refresh_fn = [&]() -> Json {
      ++refreshes;
      return example_payload();
    };
  }
  const Json platform_values = (flags & 16) != 0 ? input_values : Json(nullptr);

  Json contract;
  if (completes([&] {
        contract = tessaro::askbrief::build_model_askbrief(refreshed ? empty_account() : example_account(),
                                                           request, Json::array(), platform_values, options);
      })) {
    check_contract(contract);
  }
  check(refreshes <= 1, "metadata refreshed more than once");
  return 0;
}
