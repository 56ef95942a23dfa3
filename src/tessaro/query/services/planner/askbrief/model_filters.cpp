// The filters a contract carries: the permission-enumerated components through which a
// request may filter, the dataset's default filters (as references and as the Chinese lines the
// answer must disclose), and the command that enumerates the platform's permitted values.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace tessaro::askbrief::detail {

namespace {

// The configuration value under `key`, or `fallback` when the key is absent (a present null
// stays null).
Json config_value(const Json& config, std::string_view key, const char* fallback) {
  return member_or(config, key, Json(fallback));
}

// One value, or a list of values, as a list.
Json as_list(const Json& value) { return value.is_array() ? value : Json::array({value}); }

// A character that would break the one line a command must be: a control character (category
// Cc) or a line or paragraph separator.
bool breaks_line(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

bool is_bare_word(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// `text` as one word of a POSIX shell: single-quoted, each single quote inside written as
// '\''.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

Json _filter_components(const Json& guidance) {
  require_record(guidance, "guidance");
  Json components = Json::array();
  for (const Json& field : list_or_empty(record_or_empty(guidance, "permission_scope"), "filter_fields")) {
    require_record(field, "filter_field");
    if (member_or_null(field, "component_status") != "component_available") continue;
    const Json alias = member_or_null(field, "component_dataset_alias");
    if (is_empty_value(alias)) continue;
    Json component = Json::object();
    component["field_name"] = member_or(field, "field_name", "");
    component["label_zh"] = member_or(field, "verbose_name", "");
    component["component_dataset_alias"] = alias;
    component["component_table_id"] = member_or(field, "component_table_id", "");
    components.push_back(std::move(component));
    if (components.size() == static_cast<std::size_t>(MAX_FILTER_COMPONENTS)) break;
  }
  return components;
}

Json _default_filters_ref(const Json& guidance) {
  require_record(guidance, "guidance");
  Json refs = Json::array();
  for (const Json& entry : list_or_empty(guidance, "default_filters")) {
    require_record(entry, "default_filter");
    const Json& config = record_or_empty(entry, "filter_config");
    Json values = Json::array();
    // A single permitted value written without its list is still one value, not a list of
    // its characters.
    if (const Json* enumerated = find_member(config, "enum_value"); enumerated != nullptr && truthy(*enumerated)) {
      values = as_list(*enumerated);
    } else if (const Json* value = find_member(config, "value");
               value != nullptr && !value->is_null() && *value != "") {
      values = as_list(*value);
    }
    Json ref = Json::object();
    ref["field_name"] = require_member(entry, "field_name");
    ref["label_zh"] = member_or(entry, "verbose_name", "");
    ref["operator"] = config_value(config, "operator", "equals");
    ref["values"] = std::move(values);
    ref["type"] = config_value(config, "type", "required");
    ref["filter_type"] = config_value(config, "filter_type", "enum");
    ref["filter_agg"] = config_value(config, "filter_agg", "none");
    refs.push_back(std::move(ref));
  }
  return refs;
}

std::vector<std::string> _default_filters_zh(const Json& refs) {
  if (!refs.is_array()) throw TypeError("refs_must_be_list");
  std::vector<std::string> lines;
  lines.reserve(refs.size());
  for (const Json& ref : refs) {
    require_record(ref, "default_filter_ref");
    const Json& label = require_member(ref, "label_zh");
    const std::string shown_label = text_form(truthy(label) ? label : require_member(ref, "field_name"));
    const Json& op = require_member(ref, "operator");
    std::string word = text_form(op);
    if (op.is_string()) {
      if (const auto zh = lookup_text(FILTER_OPERATOR_ZH, word)) word = *zh;
    }
    const Json& values = require_member(ref, "values");
    if (!values.is_array()) throw TypeError("values_must_be_list");
    std::vector<std::string> texts;
    for (const Json& value : values) texts.push_back(text_form(value));
    std::string value_text = join(texts, "、");
    if (value_text.empty()) value_text = "-";
    const std::string_view type_word = require_member(ref, "type") == "required" ? "强制" : "可选";
    lines.push_back(shown_label + " " + word + " " + value_text + "（" + std::string(type_word) + "）");
  }
  return lines;
}

std::optional<std::string> _platform_enum_command(const Json& component_table_id) {
  if (component_table_id.is_null() || component_table_id == "") return std::nullopt;
  const std::string word = text_form(component_table_id);
  // The command is one line the agent runs as it stands: a line break inside it would run the
  // rest as a command of its own.
  for (const char32_t c : to_u32(word)) {
    if (breaks_line(c)) throw ValueError("component_table_id_has_control_character");
  }
  // An option parser reads a word that begins with "-" as an option, quoted or not; table
  // identifiers are numbers or plain names.
  if (word.starts_with('-')) throw ValueError("component_table_id_starts_with_dash");

  Json dimension = Json::object();
  dimension["field"] = "platform_name";
  dimension["alias"] = "platform_name";
  Json request = Json::object();
  request["tableId"] = component_table_id;
  request["dimensions"] = Json::array({std::move(dimension)});
  request["metrics"] = Json::array();
  request["limit"] = 100;

  // An identifier that holds anything beyond letters, digits, "-", "_" and "." is quoted.
  return "tessaro query simple --table-id " + (is_bare_word(word) ? word : single_quoted(word)) + " --json " +
         single_quoted(write_json(request)) + " --run --pretty";
}

}  // namespace tessaro::askbrief::detail
