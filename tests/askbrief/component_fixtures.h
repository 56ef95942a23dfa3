#pragma once
// Model contracts built by hand in the shape the planning entry hands to component filter
// resolution, and a counting enumeration that answers from a table, raises, or returns null.

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::askbrief::testing {

// One permission component of the selected dataset, as filter_components lists it.
inline Json component(const std::string& field_name, const std::string& label_zh, const Json& table_id) {
  return {{"field_name", field_name},
          {"label_zh", label_zh},
          {"component_dataset_alias", "cmp_" + field_name},
          {"component_table_id", table_id}};
}

// The components of the test dataset "ds_sales", one table each (table identifiers 101 to
// 110), in the order of the field specs.
inline Json all_components() {
  return Json::array({component("dept_name", "部门", 101), component("channel_name", "店铺", 102),
                      component("country_name", "站点", 103), component("brand_name", "品牌", 104),
                      component("team_username", "销售员", 105), component("sell_sku", "渠道SKU", 106),
                      component("ed_sku", "公司SKU", 107), component("model", "产品型号", 108),
                      component("spu", "SPU", 109), component("category", "品类", 110)});
}

// A planned dataset contract over "ds_sales" for June 2026: its template filters on the
// window, and its model view already holds one clarification message of the projection.
inline Json planned_contract(Json filter_components = all_components()) {
  Json contract = Json::object();
  contract["contract"] = "askbrief_model_contract_v2";
  contract["status"] = "planned";
  contract["query_mode"] = "dataset_query";
  contract["model_view"] = {{"summary_zh", "按日期查询销售额"},
                            {"clarification_messages_zh", Json::array()},
                            {"next_action", "execute_query_template"}};
  Json execution = Json::object();
  execution["dataset_alias"] = "ds_sales";
  execution["filter_components"] = std::move(filter_components);
  execution["datefence"] = {{"start", "2026-06-01"},    {"end", "2026-06-30"},          {"unbounded", false},
                            {"is_default", false},       {"comparison_type", nullptr}, {"comparison_start", nullptr},
                            {"comparison_end", nullptr}};
  execution["query_template"] = {{"dataset_alias", "ds_sales"},
                                 {"fields", Json::array({"stat_date", "sales_amount"})},
                                 {"filters", Json::array({{{"field", "stat_date"}, {"operator", ">="}, {"value", "2026-06-01"}},
                                                          {{"field", "stat_date"}, {"operator", "<="}, {"value", "2026-06-30"}}})}};
  execution["query_template_fill_rules_zh"] = Json::array({"日期按绝对窗口填写。"});
  contract["execution_ref"] = std::move(execution);
  return contract;
}

// The rows the contract's template filters on, past the two rows of the time window.
inline Json component_rows(const Json& contract) {
  const Json& filters = contract.at("execution_ref").at("query_template").at("filters");
  return Json(filters.begin() + 2, filters.end());
}

// An enumeration that answers from `answers` (table identifier text and field name to a
// list, null, or an `Raise` entry) and logs every call. Unknown fields enumerate nothing.
class CountingEnumeration {
 public:
  struct Call {
    Json table_id;
    std::string field_name;
    int limit;
  };
  using Key = std::pair<std::string, std::string>;

  void answer(const Json& table_id, const std::string& field_name, Json values) {
    answers_[{text_form(table_id), field_name}] = std::move(values);
  }
  void raise(const Json& table_id, const std::string& field_name, std::function<void()> thrower) {
    raisers_[{text_form(table_id), field_name}] = std::move(thrower);
  }

  EnumFn fn() {
    return [this](const Json& table_id, const std::string& field_name, int limit) -> Json {
      calls.push_back({table_id, field_name, limit});
      const Key key{text_form(table_id), field_name};
      if (const auto it = raisers_.find(key); it != raisers_.end()) it->second();
      const auto it = answers_.find(key);
      return it == answers_.end() ? Json(nullptr) : it->second;
    };
  }

  int calls_for(const std::string& field_name) const {
    int n = 0;
    for (const Call& call : calls) n += call.field_name == field_name ? 1 : 0;
    return n;
  }
  std::vector<std::string> fields_called() const {
    std::vector<std::string> fields;
    for (const Call& call : calls) fields.push_back(call.field_name);
    return fields;
  }

  std::vector<Call> calls;

 private:
  std::map<Key, Json> answers_;
  std::map<Key, std::function<void()>> raisers_;
};

}  // namespace tessaro::askbrief::testing
