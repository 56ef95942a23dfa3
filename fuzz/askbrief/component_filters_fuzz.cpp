// The component filter pass on a hostile request with a hostile enumeration: a planned contract
// of the example account's daily sales dataset is completed, or one of the project's own
// errors is raised. Every filter value written is one the enumeration returned for that field,
// or a product identifier; a block is the last thing the pass does, and it takes the query
// template with it.
//
// Input: one flag byte, the request, a zero byte, then what the enumeration returns: a JSON
// text (an object maps field names to their answer; anything else answers every field), or,
// when it is no JSON, its lines as the values of every field. Flag bits: 1 auto_enum, 2 the
// example account's adapter, 4 the enumeration raises for fields whose names have an odd
// length, 8 the contract lists its filter components.

#include "fuzz_support.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/metadata_adapter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace {

using tessaro::Json;
using tessaro::fuzz::check;
using tessaro::fuzz::completes;

// Built once on first use; the pass sees it only when flag bit 2 is set, and otherwise gets a null
// adapter.
const tessaro::host::PayloadMetadataAdapter& example_account() {
  static const tessaro::host::PayloadMetadataAdapter adapter(
      tessaro::host::read_metadata_payload(TESSARO_EXAMPLE_ACCOUNT));
  return adapter;
}

// A contract already planned for ds_sales_daily. Its template's first two filters are the
// stat_date window, which check_filters expects to stay at index 0 and 1. Its single clarification
// message is the baseline check_outcome counts from. With list_components, the list opens with an
// entry that is no record and ends with a component whose table id is 0.
Json planned_contract(bool list_components) {
  const auto component = [](const char* field, const char* label, const char* alias, int table_id) {
    return Json{{"field_name", field},
                {"label_zh", label},
                {"component_dataset_alias", alias},
                {"component_table_id", table_id}};
  };
  Json execution = Json::object();
  execution["dataset_alias"] = "ds_sales_daily";
  execution["filter_components"] =
      list_components ? Json::array({"not a component", component("channel_name", "店铺", "cmp_shop", 920002),
                                     component("dept_name", "部门", "cmp_department", 920004),
                                     component("sell_sku", "渠道SKU", "cmp_sku", 920005),
                                     component("country_name", "站点", "cmp_site", 0)})
                      : Json::array();
  execution["datefence"] = {{"start", "2026-06-01"}, {"end", "2026-06-30"}, {"comparison_start", "2025-06-01"},
                            {"comparison_end", nullptr}};
  execution["query_template"] = {
      {"dataset_alias", "ds_sales_daily"},
      {"filters", Json::array({{{"field", "stat_date"}, {"operator", ">="}, {"value", "2026-06-01"}},
                               {{"field", "stat_date"}, {"operator", "<="}, {"value", "2026-06-30"}}})}};
  // A block must remove these rules together with the template; check_outcome tests both.
  execution["query_template_fill_rules_zh"] = Json::array({"日期按绝对窗口填写。"});
  Json contract = Json::object();
  contract["status"] = "planned";
  contract["model_view"] = {{"clarification_messages_zh", Json::array({"先前的说明。"})}};
  contract["execution_ref"] = std::move(execution);
  return contract;
}

// The texts a filter may hold for one field: what the enumeration returned, trimmed, in
// the text form of non-texts.
void collect_texts(const Json& answer, std::set<std::string>& texts) {
  // An answer that is no array adds nothing, so any value the pass writes for that field fails
  // check_filters.
  if (!answer.is_array()) return;
  for (const Json& item : answer) {
    if (item.is_null()) continue;
    std::string text;
    // An item whose text form does not complete is left out of the set rather than ending the run.
    if (!completes([&] { text = tessaro::strip(item.is_string() ? item.get<std::string>() : tessaro::text_form(item)); })) {
      continue;
    }
    texts.insert(text);
  }
}

// Between 9 and 20 characters, all digits or capital letters: "B000TEST01" passes, while
// "b000test01" or an 8-character text does not.
bool is_identifier(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() >= 9 && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

void check_filters(const Json& contract, const std::map<std::string, std::set<std::string>>& enumerated) {
  const Json& execution = contract.at("execution_ref");
  const Json* template_ = tessaro::find_member(execution, "query_template");
  // A blocked contract has no template, so there are no filters to check.
  if (template_ == nullptr) return;
  const Json& filters = template_->at("filters");
  check(filters.size() >= 2, "the time window rows were removed");
  std::set<std::string> fields;
  // Rows from index 2 on are the ones the pass added; the window rows are only counted.
  for (std::size_t i = 2; i < filters.size(); ++i) {
    const Json& row = filters[i];
    const std::string field = row.at("field");
    check(fields.insert(field).second, "two rows for one field");
    const Json& value = row.at("value");
    // An "in" row holds its list, and any other operator holds one value that is wrapped, so
    // {"operator":"=","value":"x"} is checked as ["x"].
    const Json values = row.at("operator") == "in" ? value : Json::array({value});
    check(values.is_array() && !values.empty(), "a row without values");
    for (const Json& one : values) {
      // asin values never come from an enumeration, so only their shape is checked.
      if (field == "asin") {
        check(is_identifier(one), "an asin row holds no product identifier");
        continue;
      }
      const auto it = enumerated.find(field);
      // enumerated gathers what every enumerate call returned, keyed by field, so a value must
      // have been returned for this same field.
      check(it != enumerated.end() && one.is_string() && it->second.contains(one.get<std::string>()),
            "a filter value that was never enumerated for its field");
    }
  }
}

void check_outcome(const Json& contract, const std::map<std::string, std::set<std::string>>& enumerated) {
  const Json& status = contract.at("status");
  const Json& view = contract.at("model_view");
  const Json& messages = view.at("clarification_messages_zh");
  const Json* state = tessaro::find_member(view, "component_filter_state");
  if (status == "planned") {
    // A planned outcome must keep the single baseline message.
    check(messages.size() == 1, "a planned contract with a new message");
    check(state == nullptr || *state == "resolved", "a planned contract with a block state");
    check(contract.at("execution_ref").contains("query_template"), "a planned contract without its template");
  } else {
    check(status == "clarify_required" || status == "blocked", "an unknown status");
    // A block or clarification adds exactly one message to the baseline, giving two.
    check(messages.size() == 2, "a block without exactly one message");
    // The state must name the block itself; resolved here would mean filters were written after
    // it.
    check(state != nullptr && *state != "resolved", "something was written after the block");
    check(!contract.at("execution_ref").contains("query_template"), "a block left the template");
    check(!contract.at("execution_ref").contains("query_template_fill_rules_zh"), "a block left the fill rules");
    const std::string& action = view.at("next_action").get_ref<const std::string&>();
    if (status == "clarify_required") {
      check(*state == "clarify_required" && action == "ask_user_for_component_filter", "clarification state");
    } else {
      check((*state == "enum_failed" && action == "report_component_enum_defect") ||
                (*state == "enum_unavailable" && action == "retry_component_permission_enum"),
            "block state");
    }
  }
  const Json* records = tessaro::find_member(contract.at("execution_ref"), "resolved_component_filters");
  const Json* disclosures = tessaro::find_member(view, "component_filter_disclosures_zh");
  // Each resolved record needs one disclosure. A missing list counts as zero on either side.
  const std::size_t written = records != nullptr ? records->size() : 0;
  check(written == (disclosures != nullptr ? disclosures->size() : 0), "records and disclosures disagree");
  check_filters(contract, enumerated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Splits at the first zero byte. Without one, all of the rest is the request and the script is
  // empty.
  const std::size_t split = rest.find('\0');
  const std::string_view request = rest.substr(0, split);
  const std::string_view script = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

  Json answer;
  // A script that does not parse becomes its lines. "a\nb" gives ["a","b"], and "a\n" gives
  // ["a",""], since the loop also runs once past a final newline.
  if (!completes([&] { answer = tessaro::parse_json(script); })) {
    answer = Json::array();
    std::size_t start = 0;
    while (start <= script.size()) {
      const std::size_t end = std::min(script.find('\n', start), script.size());
      answer.push_back(std::string(script.substr(start, end - start)));
      start = end + 1;
    }
  }

  std::map<std::string, std::set<std::string>> enumerated;
  const tessaro::askbrief::EnumFn enumerate = [&](const Json&, const std::string& field, int limit) -> Json {
    // The pass must always ask for 500 values.
    check(limit == 500, "an enumeration limit other than 500");
    // With bit 4 set, "dept_name" (9 characters) raises while "sell_sku" and "channel_name" (8 and
    // 12) answer.
    if ((flags & 4) != 0 && field.size() % 2 == 1) {
      throw tessaro::RuntimeError("enumeration of " + field + " failed: token=" + std::string(request.substr(0, 40)));
    }
    // An object answers each field with its own member, or null when the member is missing; any
    // other answer is returned for every field.
    const Json result = answer.is_object() ? tessaro::member_or_null(answer, field) : answer;
    // Touching enumerated[field] records the field even when nothing usable came back, so its
    // values must then match an empty set.
    collect_texts(result, enumerated[field]);
    return result;
  };

  Json contract = planned_contract((flags & 8) != 0);
  const tessaro::host::MetadataAdapter* adapter = (flags & 2) != 0 ? &example_account() : nullptr;
  // Only a pass that completes is checked; a raised project error ends this input without checks.
  if (completes([&] {
        tessaro::askbrief::detail::_resolve_component_filters(contract, request, enumerate,
                                                              {.auto_enum = (flags & 1) != 0, .adapter = adapter});
      })) {
    check_outcome(contract, enumerated);
    // A completed contract must still serialize as JSON.
    check(completes([&] { (void)tessaro::write_json(contract); }), "the contract cannot be written as JSON");
  }
  return 0;
}
