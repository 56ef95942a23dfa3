// Field guidance over any metadata: the input is the metadata payload as JSON text, and every
// dataset it names (the first eight) is asked for guidance with a few requests in both output
// modes. Metadata the guidance cannot use is refused with the project's own errors; what is
// answered keeps its properties and names only what the metadata holds.

#include "fuzz_support.h"
#include "tablecoach/guidance_checks.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using tessaro::Json;
namespace tablecoach = tessaro::tablecoach;

struct Request {
  const char* query;
  const char* output_mode;
  int limit;
  bool name_a_field;  // ask for the first field of the dataset by name
};

constexpr Request REQUESTS[] = {
    {"", "contract", 8, false},
    {"查看上个月各店铺的销售额和广告花费，按部门汇总", "full", 3, true},
    {"ad_spend by day 日期 库存", "contract", 1, true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json payload;
  if (!tessaro::fuzz::completes([&] { payload = tessaro::parse_json(text); })) return 0;
  std::unique_ptr<tessaro::host::PayloadMetadataAdapter> adapter;
  if (!tessaro::fuzz::completes([&] { adapter = std::make_unique<tessaro::host::PayloadMetadataAdapter>(payload); })) {
    return 0;
  }
  const Json& datasets = adapter->datasets_rows();
  if (!datasets.is_array()) {
    tessaro::fuzz::check(!tessaro::fuzz::completes([&] { (void)tablecoach::build_guidance(*adapter, "x"); }),
                         "dataset rows that are no list were read");
    return 0;
  }
  std::size_t asked = 0;
  for (const Json& row : datasets) {
    if (asked == 8) break;
    const Json* alias = tessaro::find_member(row, "dataset_alias");
    if (alias == nullptr || !alias->is_string()) continue;
    const Request& request = REQUESTS[asked % std::size(REQUESTS)];
    ++asked;
    tablecoach::BuildGuidanceOptions options{
        .query = request.query,
        .output_mode = request.output_mode,
        .max_dimensions = request.limit,
        .max_metrics = request.limit,
        .max_components = request.limit,
    };
    if (request.name_a_field && adapter->fields_rows().is_array()) {
      for (const Json& field : adapter->fields_rows()) {
        const Json* owner = tessaro::find_member(field, "dataset_alias");
        const Json* name = tessaro::find_member(field, "field_name");
        if (owner != nullptr && *owner == *alias && name != nullptr && name->is_string()) {
          options.requested_fields.push_back(*name);
          break;
        }
      }
    }
    Json guidance;
    const std::string& wanted = alias->get_ref<const std::string&>();
    if (!tessaro::fuzz::completes([&] { guidance = tablecoach::build_guidance(*adapter, wanted, options); })) {
      continue;
    }
    tessaro::fuzz::check_guidance(guidance, *adapter, options);
  }
  return 0;
}
