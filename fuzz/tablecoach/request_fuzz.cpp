// Field guidance of the example account for any request: the dataset alias, output mode,
// limits, requested fields and request text all come from the input, as bytes. Whatever
// arrives is answered with a guidance record that keeps its properties, or refused with the
// error its arguments call for; a request that is in order is never refused.
//
// Input, one item a line: the dataset alias; the output mode; up to three limits as decimal
// numbers separated by blanks (missing ones keep their defaults); the requested fields,
// separated by "|"; then the request text, line breaks included.

#include "fuzz_support.h"
#include "tablecoach/guidance_checks.h"
#include "tessaro/common/json.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/tablecoach/tablecoach.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace {

using tessaro::Json;
namespace tablecoach = tessaro::tablecoach;

const tessaro::host::PayloadMetadataAdapter& account() {
  static const tessaro::host::PayloadMetadataAdapter adapter(
      tessaro::host::read_metadata_payload(TESSARO_DEFAULT_SOURCE_DIR "/examples/account/metadata.json"));
  return adapter;
}

std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// Whether a refusal is what the request calls for; anything else refused is a finding.
bool expected_refusal(const std::string& message, const tablecoach::BuildGuidanceOptions& options,
                      std::string_view alias) {
  const std::string& query = options.query.get_ref<const std::string&>();
  bool fields_utf8 = true;
  bool fields_blank = false;
  bool fields_long = options.requested_fields.size() > tablecoach::MAX_REQUESTED_FIELDS;
  for (const Json& name : options.requested_fields) {
    const std::string& text = name.get_ref<const std::string&>();
    if (!tessaro::is_valid_utf8(text)) {
      fields_utf8 = false;
      continue;
    }
    fields_blank = fields_blank || tessaro::strip(text).empty();
    fields_long = fields_long || tessaro::cp_length(text) > tablecoach::MAX_FIELD_TEXT_CHARS;
  }
  const bool utf8 = tessaro::is_valid_utf8(query) && tessaro::is_valid_utf8(alias);
  if (message == "invalid_utf8") return !utf8 || !fields_utf8;
  if (message == "query_too_long") return utf8 && tessaro::cp_length(query) > tablecoach::MAX_QUERY_CHARS;
  if (message == "unsupported_output_mode") return options.output_mode != "contract" && options.output_mode != "full";
  if (message == "invalid_output_limit") {
    return options.max_dimensions < 1 || options.max_metrics < 1 || options.max_components < 1;
  }
  if (message == "lookup_value_required") return tessaro::strip(alias).empty();
  if (message == "dataset_not_found_in_current_scope") {
    const std::string wanted = tessaro::normalize_text(alias);
    for (const Json& row : account().datasets_rows()) {
      if (tessaro::normalize_text(row.at("dataset_alias").get_ref<const std::string&>()) == wanted) return false;
    }
    return true;
  }
  if (message == "requested_fields_must_be_iterable_of_strings") return fields_blank;
  if (message == "requested_fields_too_large") return fields_long;
  // A full record of many fields may outgrow the cap; it is refused, never cut.
  return message == "tablecoach_output_too_large";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view alias = next_line(input);
  tablecoach::BuildGuidanceOptions options;
  options.output_mode = std::string(next_line(input));
  const std::string_view limits = next_line(input);
  Json* targets[] = {&options.max_dimensions, &options.max_metrics, &options.max_components};
  const char* at = limits.data();
  const char* const end = limits.data() + limits.size();
  for (Json* target : targets) {
    while (at < end && *at == ' ') ++at;
    std::int64_t value = 0;
    const auto [stop, error] = std::from_chars(at, end, value);
    if (error != std::errc()) break;
    *target = value;
    at = stop;
  }
  const std::string_view requested = next_line(input);
  std::string_view names = requested;
  while (!names.empty()) {
    const std::size_t bar = names.find('|');
    options.requested_fields.push_back(std::string(names.substr(0, bar)));
    names.remove_prefix(bar == std::string_view::npos ? names.size() : bar + 1);
  }
  options.query = std::string(input);

  Json guidance;
  try {
    guidance = tablecoach::build_guidance(account(), alias, options);
  } catch (const tessaro::Error& error) {
    if (!expected_refusal(error.what(), options, alias)) {
      tessaro::fuzz::fail("refused a request in order: " + std::string(error.kind()) + ":" + error.what());
    }
    return 0;
  } catch (const std::exception& error) {
    tessaro::fuzz::fail(std::string("foreign exception: ") + error.what());
  }
  tessaro::fuzz::check_guidance(guidance, account(), options);
  tessaro::fuzz::check(tablecoach::build_guidance(account(), alias, options) == guidance, "answer not repeatable");
  return 0;
}
