// What component resolution needs to know about the selected dataset: the permission
// component behind one of its filter fields, whether it has a field, and which other coded
// fields also hold a value.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace tessaro::askbrief::detail {

namespace {

void require_execution(const Json& execution) {
  if (!execution.is_object()) throw TypeError("execution_must_be_object");
}

// The selected dataset's alias: the text of dataset_alias, empty when it is absent, null or
// empty.
std::string selected_alias(const Json& execution) {
  const Json* alias = find_member(execution, "dataset_alias");
  if (alias == nullptr || is_empty_value(*alias)) return {};
  return alias->is_string() ? alias->get<std::string>() : text_form(*alias);
}

// Whether the row's value under `key`, in its text form, is `expected`; an absent or null
// value matches nothing.
bool row_text_is(const Json& row, std::string_view key, std::string_view expected) {
  const Json* value = find_member(row, key);
  if (value == nullptr || value->is_null()) return false;
  if (value->is_string()) return value->get_ref<const std::string&>() == expected;
  return text_form(*value) == expected;
}

const Json* first_row(const Json& rows, const auto& matches) {
  if (!rows.is_array()) return nullptr;
  for (const Json& row : rows) {
    if (row.is_object() && matches(row)) return &row;
  }
  return nullptr;
}

std::string_view label_of(const EnumComponentSpec& spec) {
  return spec.label_zh.empty() ? spec.field_name : spec.label_zh;
}

}  // namespace

Json _component_of(const Json& execution, std::string_view field_name) {
  require_execution(execution);
  const Json* items = find_member(execution, "filter_components");
  if (items == nullptr || !items->is_array()) return nullptr;
  const Json* hit = first_row(*items, [&](const Json& item) {
    const Json* name = find_member(item, "field_name");
    return name != nullptr && name->is_string() && name->get_ref<const std::string&>() == field_name;
  });
  return hit != nullptr ? *hit : Json(nullptr);
}

Json _lookup_component(const Json& execution, std::string_view field_name, const host::MetadataAdapter* adapter) {
  Json hit = _component_of(execution, field_name);
  if (hit.is_object() && !hit.empty()) return hit;

  // filter_components holds only the few components most relevant to the request's words,
  // so one named by a bare value (栖橙谷, without 渠道) is found through the metadata.
  const std::string alias = selected_alias(execution);
  if (adapter == nullptr || alias.empty()) return nullptr;
  const Json* column = first_row(adapter->select_columns_rows(), [&](const Json& row) {
    return row_text_is(row, "current_dataset_alias", alias) && row_text_is(row, "column_name", field_name);
  });
  if (column == nullptr) return nullptr;
  const Json* component_alias = find_member(*column, "component_dataset_alias");
  if (component_alias == nullptr || component_alias->is_null()) return nullptr;
  const std::string component_text =
      component_alias->is_string() ? component_alias->get<std::string>() : text_form(*component_alias);

  // Only the first dataset row of that alias counts, even when its table identifier is empty.
  const Json* dataset = first_row(adapter->datasets_rows(),
                                  [&](const Json& row) { return row_text_is(row, "dataset_alias", component_text); });
  if (dataset == nullptr) return nullptr;
  const Json* table_id = find_member(*dataset, "table_id");
  if (table_id == nullptr || is_empty_value(*table_id)) return nullptr;

  const Json* verbose_name = find_member(*column, "verbose_name");
  Json component = Json::object();
  component["field_name"] = field_name;
  component["label_zh"] = verbose_name != nullptr && verbose_name->is_string() && !verbose_name->empty()
                              ? verbose_name->get<std::string>()
                              : std::string(field_name);
  component["component_dataset_alias"] = component_text;
  component["component_table_id"] = *table_id;
  return component;
}

bool _dataset_has_field(const Json& execution, std::string_view field_name, const host::MetadataAdapter* adapter) {
  require_execution(execution);
  const std::string alias = selected_alias(execution);
  if (adapter == nullptr || alias.empty()) return false;
  return first_row(adapter->fields_rows(), [&](const Json& row) {
           return row_text_is(row, "dataset_alias", alias) && row_text_is(row, "field_name", field_name);
         }) != nullptr;
}

std::vector<std::string> _cross_field_candidates(const EnumComponentSpec& owner_spec, std::string_view value,
                                                 const Json& execution, const EnumFn& enum_fn, EnumCache& enum_cache,
                                                 const host::MetadataAdapter* adapter) {
  require_execution(execution);
  const std::string normalized = _normalize_component_value(value);
  std::vector<std::string> labels{std::string(label_of(owner_spec))};
  // Every other coded field, not only those whose shape the value has: MIRT5290417 is no
  // channel SKU by shape, yet accounts hold it as one.
  for (const EnumComponentSpec& spec : ENUM_COMPONENT_SPECS()) {
    if (spec.field_name == owner_spec.field_name || spec.value_pattern.empty()) continue;
    const Json component = _lookup_component(execution, spec.field_name, adapter);
    if (!component.is_object() || component.empty()) continue;
    const Json table_id = member_or_null(component, "component_table_id");
    const auto key = std::make_pair(text_form(table_id), std::string(spec.field_name));
    auto cached = enum_cache.find(key);
    if (cached == enum_cache.end()) {
      cached = enum_cache.emplace(key, _enumerate_component(enum_fn, table_id, spec.field_name)).first;
      if (!cached->second.errors.empty()) continue;
    }
    const EnumCacheEntry& others = cached->second;
    std::string scratch;
    for (std::size_t i = 0; i < others.values.size(); ++i) {
      if (normalized_value(others, i, &_normalize_component_value, scratch) == normalized) {
        labels.emplace_back(label_of(spec));
        break;
      }
    }
  }
  return labels;
}

}  // namespace tessaro::askbrief::detail
