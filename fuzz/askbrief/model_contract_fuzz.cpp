// The model contract of a hostile request over a few fixed internal plans, and of a hostile
// table identifier of the platform's permission component: a contract comes out, or one of
// the project's own errors. A contract withholds its query template unless it is planned, and
// every command it hands the agent is one line whose values are quoted for a POSIX shell.
//
// The first byte picks the plan (low three bits) and whether the next byte gives the length of
// a table identifier taken from the input (bit 3); the rest is the request.

#include "fuzz_support.h"
#include "tessaro/common/clock.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tessaro::Json;
using tessaro::fuzz::check;
using tessaro::fuzz::completes;

// The selected guidance of every ready plan, with dimensions and metrics of several selection
// sources, a formula metric, a snapshot metric, an unknown requested field and a default filter;
// its permission filter names a component whose table identifier is a string holding a single
// quote.
constexpr std::string_view GUIDANCE = R"json({"contract":"tablecoach_v1","guidance_status":"ready",
  "dataset":{"dataset_alias":"ds_sales_daily","dataset_name":"sales_daily","display_name_zh":"销售日报","table_id":10231},
  "field_guidance":{
    "dimensions":[{"field_name":"stat_date","verbose_name":"日期","selection_source":"fallback"},
                  {"field_name":"shop_name","verbose_name":"店铺","selection_source":"fallback"},
                  {"field_name":"site_name","verbose_name":"站点","selection_source":"explicit"},
                  {"field_name":"campaign","verbose_name":"广告活动","selection_source":"query"}],
    "metrics":[{"field_name":"sales_amount","verbose_name":"销售额","selection_source":"semantic_alias"},
               {"field_name":"sales_local","verbose_name":"销售额","selection_source":"query"},
               {"field_name":"campaign_spend","verbose_name":"广告活动花费","selection_source":"query"},
               {"field_name":"acos","verbose_name":"ACoS(%)","selection_source":"fallback","is_formula":true,
                "aggregation_policy":"formula_expression_without_extra_aggregation"},
               {"field_name":"stock","verbose_name":"库存","selection_source":"fallback","is_snapshot":true}],
    "unknown_requested_fields":["广告花销"],
    "date_fields":[{"field_name":"stat_date","verbose_name":"日期"}]},
  "permission_scope":{"filter_fields":[{"field_name":"shop_name","verbose_name":"店铺",
    "component_status":"component_available","component_dataset_alias":"cmp_shop","component_table_id":"cmp-'shop"}]},
  "default_filters":[{"field_name":"order_status","verbose_name":"订单状态",
    "filter_config":{"operator":"notEquals","enum_value":["已取消"]}}]})json";

// The selection of every ready plan: two candidates, the second a query component, and a default
// recommendation that asks for confirmation; plans 3 and 4 edit copies of it.
constexpr std::string_view SELECTION = R"json({"contract":"planner_contract_v2","planner_status":"candidate_ready",
  "dataset_candidates":[{"dataset_alias":"ds_sales_daily","dataset_category":"normal","reasons":["domain:sales"],
    "grain_coverage":{"ad_type":{"slot_label_zh":"广告类型","requested_zh":["SP"],"surplus_zh":["SB"]}}},
    {"dataset_alias":"ds_twin","dataset_category":"query_component","reasons":["field:x"]}],
  "missing_information":[],
  "default_dataset_recommendation":{"kind":"instant_comprehensive","confirmation_required":true}})json";

// The requested platform scope; ready_plan overwrites its resolution status, and the input may
// replace the numeric component table identifier with a string.
constexpr std::string_view PLATFORM = R"json({"requested_slots":["amazon"],"semantic_members":["amazon_sc","amazon_vc"],
  "excluded_semantic_members":[],"authorized_enum_values":["Amazon SC"],"requires_permission_enum_validation":true,
  "component_lookup":{"component_dataset_alias":"cmp_platform","component_table_id":920001},
  "enum_resolution":{"status":"required","resolved_filter_values":[],"resolved_semantic_members":[],
    "missing_semantic_members":["amazon_sc","amazon_vc"]}})json";

// Parses each fixed document once per thread and returns the cached value; callers copy it at
// once, since a later insertion can move the stored values.
const Json& part(std::string_view text) {
  thread_local std::vector<std::pair<std::string_view, Json>> parsed;
  for (const auto& [key, value] : parsed) {
    // The cache is keyed by the address of the text, not its content, so only the same constant
    // finds its earlier parse.
    if (key.data() == text.data()) return value;
  }
  parsed.emplace_back(text, tessaro::parse_json(text));
  return parsed.back().second;
}

// A ready plan built from copies of the three fixed documents, with the given next action and
// platform resolution status.
Json ready_plan(std::string_view next_action, std::string_view resolution_status) {
  Json plan = Json::object();
  plan["contract"] = "askbrief_contract_v1";
  plan["data_state"] = "ready";
  plan["metadata_source"] = "backend_query_metadata";
  plan["metadata_version"] = "";
  plan["selection"] = part(SELECTION);
  plan["selected_tablecoach"] = part(GUIDANCE);
  plan["requested_platform_scope"] = part(PLATFORM);
  plan["requested_platform_scope"]["enum_resolution"]["status"] = resolution_status;
  // Only a resolved status gets resolved values, here the one authorized enum value and its
  // member; other statuses keep the empty lists.
  if (resolution_status == "resolved") {
    plan["requested_platform_scope"]["enum_resolution"]["resolved_filter_values"] = Json::array({"Amazon SC"});
    plan["requested_platform_scope"]["enum_resolution"]["resolved_semantic_members"] = Json::array({"amazon_sc"});
  }
  plan["next_action"] = next_action;
  return plan;
}

// The pick is 0 to 7, so 6 and 7 wrap to plans 0 and 1; for example 7 % 6 = 1 gives the plan that
// queries the permission enum.
Json plan_of(unsigned pick) {
  switch (pick % 6) {
    case 0:
      return ready_plan("construct_query", "resolved");
    case 1:
      return ready_plan("query_platform_permission_enum", "required");
    case 2:
      return ready_plan("block_platform_scope_not_authorized", "no_authorized_overlap");
    case 3: {
      Json plan = ready_plan("ask_user_for_clarification", "required");
      plan["selection"]["planner_status"] = "clarify_required";
      // A null sits between two names, so the contract meets a missing item that is not a string.
      plan["selection"]["missing_information"] = Json::array({"business_dataset", nullptr, "dataset_constraints"});
      return plan;
    }
    case 4: {
      Json plan = ready_plan("construct_query", "resolved");
      // A query plan without a default recommendation and with no date fields.
      plan["selection"].erase("default_dataset_recommendation");
      plan["selected_tablecoach"]["field_guidance"]["date_fields"] = Json::array();
      return plan;
    }
    default: {
      // Missing data: every part is null and only the recovery fields are set, so a table
      // identifier from the input is read but never written into this plan.
      Json plan = Json::object();
      plan["contract"] = "askbrief_contract_v1";
      plan["data_state"] = "missing";
      plan["selection"] = nullptr;
      plan["selected_tablecoach"] = nullptr;
      plan["requested_platform_scope"] = nullptr;
      plan["next_action"] = "refresh_authorized_metadata";
      plan["recovery_state"] = "refresh_failed";
      plan["recovery_command"] = tessaro::askbrief::METADATA_UPGRADE_COMMAND;
      plan["recovery_hint_zh"] = "自动刷新失败";
      return plan;
    }
  }
}

// C0 controls (tab, LF and CR among them), DEL, the C1 controls and the Unicode line and paragraph
// separators all count as breaking a line.
bool breaks_line(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// ASCII letters, digits and "-_./", the only characters accepted outside single quotes; "=", "$"
// and any non-ASCII byte must be quoted.
bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/';
}

// The words a POSIX shell reads from `line`, or nullopt when anything outside single quotes
// could be expanded or read as shell syntax. A backslash is taken only before a single quote.
std::optional<std::vector<std::string>> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Only a space separates words; a run of spaces yields no empty word, and a tab is rejected as
    // unquoted.
    if (c == ' ') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    // A quoted span runs to the next single quote, is taken literally and joins the current word,
    // so x'a b'y is one word "xa by".
    if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\'') {
      word.push_back('\'');
      ++i;
    } else if (is_bare(c)) {
      word.push_back(c);
    } else {
      // Any other unquoted character, including a backslash not before a quote, makes the line
      // unreadable.
      return std::nullopt;
    }
  }
  // The last word is flushed here; a lone '' still gives one empty word, because it set in_word.
  if (in_word) words.push_back(std::move(word));
  return words;
}

void check_command_line(const std::string& line) {
  // Validity is checked first, since to_u32 has to decode the text before its code points can be
  // looked at.
  check(tessaro::is_valid_utf8(line), "command is no UTF-8");
  for (const char32_t c : tessaro::to_u32(line)) check(!breaks_line(c), "command holds a line break");
  check(shell_words(line).has_value(), "command holds an unquoted value");
}

// The expected command is: tessaro query simple --table-id <id> --json <request> --run --pretty,
// nine words after quoting.
void check_enum_command(const std::string& line, const Json& table_id) {
  check_command_line(line);
  // check_command_line has just required the words to exist.
  const std::vector<std::string> words = *shell_words(line);
  check(words.size() == 9, "enumeration command of another shape");
  check(words[0] == "tessaro" && words[1] == "query" && words[2] == "simple" && words[3] == "--table-id" &&
            words[5] == "--json" && words[7] == "--run" && words[8] == "--pretty",
        "enumeration command of another shape");
  // The identifier's text form must come through unchanged, whether it is the number 920001 or
  // bytes from the input.
  check(words[4] == tessaro::text_form(table_id), "table identifier changed on its way into the command");
  // Quoted or not, a word that begins with "-" reads as an option.
  check(!words[4].starts_with('-'), "table identifier that reads as an option");
  Json request;
  check(completes([&] { request = tessaro::parse_json(words[6]); }), "enumeration request is no JSON");
  // The request carries the identifier as the same JSON value, so a numeric identifier stays a
  // number and a string stays a string.
  check(request.at("tableId") == table_id, "enumeration request names another table");
}

// plan is the copy taken before the call, so each rule is read against the plan as it was given.
void check_contract(const Json& contract, const Json& plan) {
  check(contract.at("contract") == tessaro::askbrief::MODEL_CONTRACT, "contract name");
  const Json& status = contract.at("status");
  check(status == "planned" || status == "clarify_required" || status == "blocked", "status outside the three");
  const Json& ref = contract.at("execution_ref");
  check(ref.at("user_visible") == false, "execution reference shown to the user");
  // Only a planned contract may carry the query template or its fill rules.
  if (status != "planned") {
    check(!ref.contains("query_template") && !ref.contains("query_template_fill_rules_zh"),
          "template handed out by a contract that may not run");
  }
  if (ref.contains("query_template")) {
    // A template may only come from plans 0 and 4, the ones whose next action is construct_query,
    // and it must name a table.
    check(plan.at("next_action") == "construct_query", "template handed out by a plan that does not build a query");
    check(!ref.at("query_template").at("tableId").is_null(), "template without a table");
  }
  // When the enum command is handed out, it is checked against the component table identifier of
  // the plan.
  if (const Json* command = tessaro::find_member(ref, "platform_enum_command")) {
    check_enum_command(command->get<std::string>(),
                       plan.at("requested_platform_scope").at("component_lookup").at("component_table_id"));
  }
  if (const Json* command = tessaro::find_member(contract.at("model_view"), "recovery_command")) {
    check_command_line(command->get<std::string>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With no input there is no byte to pick the plan.
  if (size == 0) return 0;
  // The date window is read for one fixed day, so that a finding replays.
  static const tessaro::clock::ScopedClock fixed(tessaro::clock::TimePoint(std::chrono::seconds(1779242400)));
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Bits 0 to 2 pick the plan; bit 3 is read below.
  Json plan = plan_of(data[0] & 7U);
  std::optional<std::string> table_id;
  if ((data[0] & 8U) != 0 && !rest.empty()) {
    // The length byte is capped by the bytes that follow it: after a 0xFF, five remaining bytes
    // give a four-byte identifier and leave an empty request.
    const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(rest[0]), rest.size() - 1);
    table_id = std::string(rest.substr(1, length));
    rest.remove_prefix(1 + length);
    if (plan.at("requested_platform_scope").is_object()) {
      // A string identifier replaces the number, so it may hold quotes, line breaks or bytes that
      // are not UTF-8.
      plan["requested_platform_scope"]["component_lookup"]["component_table_id"] = *table_id;
    }
  }
  const Json original = plan;
  Json contract;
  const bool done = completes([&] { contract = tessaro::askbrief::build_model_contract(plan, rest); });
  // A refusal ends the run without any contract checks.
  if (!done) return 0;
  check_contract(contract, original);
  // Whatever the projection read, a table identifier that breaks the line never got through.
  if (table_id && contract.at("execution_ref").contains("platform_enum_command")) {
    for (const char32_t c : tessaro::to_u32(*table_id)) check(!breaks_line(c), "table identifier with a line break");
  }
  return 0;
}
