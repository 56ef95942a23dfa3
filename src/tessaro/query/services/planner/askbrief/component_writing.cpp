// The only places where component resolution writes into the model contract: a locked filter,
// the literal product-identifier filter, and the block that withdraws the query template.
// The host runs the template of a planned contract as it stands, so a filter that cannot be
// locked must take the template with it: wrong figures without warning are worse than none.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tessaro::askbrief::detail {

namespace {

// The member `key` of `object` as a list to append to, created when absent or null.
Json& list_member(Json& object, std::string_view key) {
  Json& member = object[std::string(key)];
  if (member.is_null()) member = Json::array();
  if (!member.is_array()) throw TypeError(std::string(key) + "_must_be_list");
  return member;
}

// The contract's model_view, checked before anything is written so that a contract that
// cannot take the state is not left half written.
Json& model_view(Json& contract) {
  if (!contract.is_object()) throw TypeError("contract_must_be_object");
  const auto it = contract.find("model_view");
  if (it == contract.end()) throw KeyError("model_view");
  if (!it->is_object()) throw TypeError("model_view_must_be_object");
  return *it;
}

void require_execution(const Json& execution) {
  if (!execution.is_object()) throw TypeError("execution_must_be_object");
}

// What list_member will raise for `key`, raised before anything is written.
void require_list_or_absent(const Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it != object.end() && !it->is_null() && !it->is_array()) throw TypeError(std::string(key) + "_must_be_list");
}

Json* query_template(Json& execution) {
  const auto it = execution.find("query_template");
  return it != execution.end() && it->is_object() ? &*it : nullptr;
}

std::string joined(const Json& values, std::string_view open, std::string_view close) {
  std::string text;
  for (const Json& value : values) {
    if (!text.empty()) text += "、";
    text += open;
    text += value.is_string() ? value.get<std::string>() : text_form(value);
    text += close;
  }
  return text;
}

}  // namespace

void _write_component_filter(Json& contract, Json& execution, const WriteComponentFilterArgs& args) {
  require_execution(execution);
  model_view(contract);
  Json* template_ = query_template(execution);
  if (template_ == nullptr) return;
  require_list_or_absent(*template_, "filters");
  require_list_or_absent(execution, "resolved_component_filters");
  require_list_or_absent(model_view(contract), "component_filter_disclosures_zh");

  const bool multi = args.resolved.is_array();
  const Json values = multi ? args.resolved : Json::array({args.resolved});
  Json row = Json::object();
  row["field"] = args.field_name;
  row["operator"] = multi ? "in" : "=";
  row["value"] = multi ? values : args.resolved;
  list_member(*template_, "filters").push_back(std::move(row));

  Json record = Json::object();
  record["field_name"] = args.field_name;
  record["label_zh"] = args.label_zh;
  record["requested_value"] = args.requested;
  record["resolved_value"] = multi ? values : args.resolved;
  record["match_strategy"] = "exact_normalized";
  list_member(execution, "resolved_component_filters").push_back(std::move(record));

  // Looked up again: `execution` may live inside `contract`, but no key of the contract
  // itself was added since model_view was checked.
  Json& view = model_view(contract);
  view["component_filter_state"] = "resolved";
  std::string disclosure(args.label_zh);
  disclosure += "按当前账号授权枚举完整等值匹配为";
  disclosure += joined(values, "“", "”");
  disclosure += multi ? "（任一命中）。" : "。";
  list_member(view, "component_filter_disclosures_zh").push_back(std::move(disclosure));
}

Json& block_unfilterable_component(Json& contract, Json& execution, std::string_view label_zh,
                                   std::string_view requested) {
  std::string message = "当前数据集不支持按";
  message += label_zh;
  message += "筛选，无法限定“";
  message += requested;
  message += "”，已阻止扩大为全范围查询；请改用可按";
  message += label_zh;
  message += "筛选的数据集，或确认是否不需要该筛选。";
  return _block_component_filter(contract, execution, ask_user_for_component_filter(message));
}

Json& _block_component_filter(Json& contract, Json& execution, const BlockComponentFilterArgs& args) {
  require_execution(execution);
  require_list_or_absent(model_view(contract), "clarification_messages_zh");
  // The template goes first: setting a status the contract lacked would move the members
  // `execution` may point into.
  execution.erase("query_template");
  execution.erase("query_template_fill_rules_zh");
  contract["status"] = args.status;
  Json& view = model_view(contract);
  view["component_filter_state"] = args.state;
  view["next_action"] = args.next_action;
  list_member(view, "clarification_messages_zh").push_back(args.message_zh);
  return contract;
}

Json& _resolve_asin_filter(Json& contract, std::string_view query, const host::MetadataAdapter* adapter) {
  if (!contract.is_object()) throw TypeError("contract_must_be_object");
  const auto found = contract.find("execution_ref");
  if (found == contract.end() || !found->is_object()) return contract;
  Json& execution = *found;
  const bool has_field = _dataset_has_field(execution, "asin", adapter);
  // Without metadata nothing shows whether the dataset has the field.
  if (!has_field && adapter == nullptr) return contract;
  const std::vector<std::string> asins = _extract_asin_values(query);
  if (asins.empty()) return contract;
  std::string requested;
  for (const std::string& asin : asins) {
    if (!requested.empty()) requested += "、";
    requested += asin;
  }
  // Left out, the identifiers would widen the query to every product.
  if (!has_field) return block_unfilterable_component(contract, execution, "ASIN", requested);
  Json* template_ = query_template(execution);
  if (template_ == nullptr) return contract;
  require_list_or_absent(*template_, "filters");
  require_list_or_absent(execution, "resolved_component_filters");
  require_list_or_absent(model_view(contract), "component_filter_disclosures_zh");

  Json identifiers = Json::array();
  for (const std::string& asin : asins) identifiers.push_back(asin);
  const Json resolved = asins.size() == 1 ? Json(asins.front()) : identifiers;
  Json row = Json::object();
  row["field"] = "asin";
  row["operator"] = asins.size() == 1 ? "=" : "in";
  row["value"] = resolved;
  list_member(*template_, "filters").push_back(std::move(row));

  Json record = Json::object();
  record["field_name"] = "asin";
  record["label_zh"] = "ASIN";
  record["requested_value"] = requested;
  record["resolved_value"] = resolved;
  record["match_strategy"] = "asin_literal_format";
  list_member(execution, "resolved_component_filters").push_back(std::move(record));

  list_member(model_view(contract), "component_filter_disclosures_zh")
      .push_back("商品 ID 按原文字面锁定为 " + requested + "。");
  return contract;
}

}  // namespace tessaro::askbrief::detail
