// The executable query template: its ordering and row count read from the request, the
// payload itself, and one copy per currency the request names.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace tessaro::askbrief::detail {

namespace {

constexpr int MIN_ROW_LIMIT = 1;
constexpr int MAX_ROW_LIMIT = 5000;

// A count followed by 个 and a unit of time measures a span (前3个月, 获取6个月数据), not rows.
// 日 alone is no such unit: after 个 it begins a name (前3个日本店铺), and 天 says days.
const Regex& TIME_SPAN_AFTER_COUNT() {
  static const Regex re("\\s*个\\s*(?:月|季度|季|星期|礼拜|周|年|天|小时|工作日)");
  return re;
}

// The count text of the leftmost row-count phrase that is no span of time, or empty.
std::u32string row_count_text(std::u32string_view query) {
  const Regex& limit = LIMIT_RE();
  for (std::size_t from = 0; from <= query.size();) {
    const std::optional<Match> m = limit.search(query, from);
    if (!m) break;
    int group = 1;
    while (group <= 3 && m->view(group).empty()) ++group;
    if (group <= 3 && !TIME_SPAN_AFTER_COUNT().match(query, m->end(group))) return m->u32(group);
    // Each phrase has one way to match where it starts, so the next candidate starts later.
    from = m->start() + 1;
  }
  return {};
}

bool is_true(const Json& field, std::string_view key) {
  const Json* value = find_member(field, key);
  return value != nullptr && truthy(*value);
}

const Json& require_list(const Json& value, std::string_view what) {
  if (!value.is_array()) throw TypeError(std::string(what) + "_must_be_list");
  return value;
}

Json field_entry(const Json& field) {
  const Json& name = require_member(require_record(field, "execution_field"), "field_name");
  Json entry = Json::object();
  entry["field"] = name;
  entry["alias"] = name;
  return entry;
}

Json filter_row(const Json& field, std::string_view op, Json value) {
  Json row = Json::object();
  row["field"] = field;
  row["operator"] = op;
  row["value"] = std::move(value);
  return row;
}

// Dual display: a request that names only 加元 but asks to see it beside or together with
// another currency means 人民币 and 加元.
const std::array<Regex, 3>& DUAL_CURRENCY_PATTERNS() {
  static const std::array<Regex, 3> patterns = {
      Regex("(?:同时|一并|并列).{0,12}(?:加拿大元|加元|加币|cad)", Regex::ignorecase),
      Regex("(?:加拿大元|加元|加币|cad).{0,12}(?:对比显示|对照显示|并列显示|双币种)", Regex::ignorecase),
      Regex("双币种.{0,12}(?:加拿大元|加元|加币|cad)", Regex::ignorecase),
  };
  return patterns;
}

constexpr bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// An ASCII alias counts as a word of its own: no letter right before it, and after it no
// letter or one plural s that no letter follows (dollars counts; europe, decade do not).
bool stands_alone(std::u32string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && is_ascii_letter(text[start - 1])) return false;
  if (end == text.size() || !is_ascii_letter(text[end])) return true;
  return text[end] == U's' && (end + 1 == text.size() || !is_ascii_letter(text[end + 1]));
}

}  // namespace

// ---- Order and row limit

std::optional<int> _parse_count(std::string_view text) {
  const std::string trimmed = strip(text);
  if (const std::optional<std::int64_t> digits = parse_digits(trimmed)) {
    if (*digits < MIN_ROW_LIMIT || *digits > MAX_ROW_LIMIT) return std::nullopt;
    return static_cast<int>(*digits);
  }
  for (const CountWord& word : LIMIT_WORDS) {
    if (word.text == trimmed) return word.value;
  }
  for (const CountWord& digit : LIMIT_DIGITS) {
    if (digit.text == trimmed) return digit.value;
  }
  return std::nullopt;
}

const Json* _match_ordered_field(std::string_view label, const Json& fields) {
  require_list(fields, "fields");
  const std::string needle = _normalize(label);
  if (needle.empty()) return nullptr;
  for (const Json& field : fields) {
    if (_normalize(member_or_null(require_record(field, "field"), "label_zh")) == needle) return &field;
  }
  // Then the label before its parenthesis (销售额 binds 销售额(USD)); NFKC has already made
  // full-width parentheses ASCII.
  for (const Json& field : fields) {
    std::string base = _normalize(member_or_null(field, "label_zh"));
    base.resize(std::min(base.find('('), base.size()));
    if (!base.empty() && base == needle) return &field;
  }
  return nullptr;
}

OrderAndLimit _resolve_order_and_limit(std::string_view query, const Json& dimensions, const Json& metrics) {
  require_list(dimensions, "dimensions");
  require_list(metrics, "metrics");
  const std::u32string text = to_u32(query);

  const std::u32string count_text = row_count_text(text);
  const std::optional<int> limit = count_text.empty() ? std::nullopt : _parse_count(to_utf8(count_text));
  const bool ascending = ASC_RE().contains(std::u32string_view(text));
  const bool direction_asked = ascending || DESC_RE().contains(std::u32string_view(text));
  if (!limit && !direction_asked) return {nullptr, std::nullopt, ""};

  // The ordering field is never guessed: bound by its label (metrics first), or the query's
  // only metric.
  Json candidates = metrics;
  candidates.insert(candidates.end(), dimensions.begin(), dimensions.end());
  const Json* ordered = nullptr;
  if (const std::optional<Match> phrase = ORDER_FIELD_RE().search(text)) {
    ordered = _match_ordered_field(phrase->str(1), candidates);
  }
  if (ordered == nullptr && metrics.size() == 1) ordered = &metrics[0];
  if (ordered == nullptr) {
    return {nullptr, std::nullopt,
            "用户要求了排序或行数限制，但未能唯一确定" + std::string(metrics.empty() ? "排序字段" : "排序指标") +
                "（本次共 " + std::to_string(metrics.size()) +
                " 个指标）：本次查询未应用排序与行数限制，返回的是完整结果集且按服务端自然序排列，不得当作 Top N 汇报。"};
  }
  Json entry = Json::object();
  entry["field"] = require_member(*ordered, "field_name");
  entry["desc"] = !ascending;
  return {Json::array({std::move(entry)}), limit, ""};
}

// ---- The query template

Json _build_query_template(const Json& table_id, const Json& dimensions, const Json& metrics, const Json& date_fields,
                           const Json& scope, const Json& platform_values,
                           std::optional<std::string_view> global_currency) {
  require_list(dimensions, "dimensions");
  require_list(metrics, "metrics");
  require_list(date_fields, "date_fields");
  if (!scope.is_null() && !scope.is_object()) throw TypeError("scope_must_be_object_or_null");
  if (!platform_values.is_null() && !platform_values.is_array()) throw TypeError("platform_values_must_be_list_or_null");
  if (table_id.is_null() || (table_id.is_string() && table_id.get_ref<const std::string&>().empty())) return nullptr;

  Json dimension_entries = Json::array();
  for (const Json& field : dimensions) dimension_entries.push_back(field_entry(field));
  Json metric_entries = Json::array();
  for (const Json& field : metrics) {
    Json entry = field_entry(field);
    // Formula and snapshot metrics carry their own aggregation rule in the query service.
    if (!is_true(field, "is_formula") && !is_true(field, "is_snapshot")) entry["aggregation"] = "SUM";
    metric_entries.push_back(std::move(entry));
  }
  const Json date_field =
      date_fields.empty() ? Json() : require_member(require_record(date_fields[0], "date_field"), "field_name");

  Json payload = Json::object();
  payload["tableId"] = table_id;
  payload["dimensions"] = std::move(dimension_entries);
  payload["metrics"] = std::move(metric_entries);
  payload["filters"] = Json::array();
  payload["orderBy"] = nullptr;
  payload["limit"] = nullptr;
  Json& filters = payload["filters"];

  // The all-time window (open start) filters nothing.
  if (truthy(date_field) && truthy(scope) && truthy(member_or_null(scope, "start"))) {
    filters.push_back(filter_row(date_field, ">=", scope.at("start")));
    filters.push_back(filter_row(date_field, "<=", require_member(scope, "end")));
    if (const Json comparison = member_or_null(scope, "comparison"); truthy(comparison)) {
      Json compared = Json::object();
      compared["field"] = date_field;
      compared["startDate"] = require_member(comparison, "start");
      compared["endDate"] = require_member(comparison, "end");
      payload["dataComparison"] = std::move(compared);
    }
  }

  if (platform_values.is_array()) {
    Json values = Json::array();
    for (const Json& value : platform_values) {
      std::string text = strip(text_form(value));
      if (!text.empty()) values.push_back(std::move(text));
    }
    if (values.size() == 1) {
      filters.push_back(filter_row("platform_name", "=", values[0]));
    } else if (values.size() > 1) {
      filters.push_back(filter_row("platform_name", "in", std::move(values)));
    }
  }

  if (global_currency && !global_currency->empty()) payload["globalCurrency"] = *global_currency;
  return payload;
}

// ---- Currencies

std::vector<std::string> _detect_global_currencies(std::string_view query) {
  if (query.empty()) return {};
  const std::u32string text = to_u32(to_lower(query));

  struct Hit {
    std::size_t start;
    std::size_t end;
    std::size_t rank;
    std::string_view code;
  };
  std::vector<Hit> hits;
  const std::vector<CurrencyIntent>& currencies = CURRENCY_INTENT_PATTERNS();
  for (std::size_t rank = 0; rank < currencies.size(); ++rank) {
    for (const std::string_view alias_text : currencies[rank].aliases) {
      const std::u32string alias = to_u32(alias_text);
      const bool ascii = is_ascii(alias_text);
      for (std::size_t at = text.find(alias); at != std::u32string::npos; at = text.find(alias, at + 1)) {
        // A refused hit blocks nothing: it is gone before the overlap walk.
        if (ascii && !stands_alone(text, at, at + alias.size())) continue;
        hits.push_back({at, at + alias.size(), rank, currencies[rank].code});
      }
    }
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end - a.start != b.end - b.start) return a.end - a.start > b.end - b.start;
    return a.rank < b.rank;
  });

  std::vector<std::pair<std::size_t, std::size_t>> accepted;
  std::vector<std::string> codes;
  for (const Hit& hit : hits) {
    const bool overlaps = std::any_of(accepted.begin(), accepted.end(), [&](const auto& span) {
      return hit.start < span.second && hit.end > span.first;
    });
    if (overlaps) continue;
    accepted.emplace_back(hit.start, hit.end);
    if (std::find(codes.begin(), codes.end(), hit.code) == codes.end()) codes.emplace_back(hit.code);
  }

  if (codes.size() == 1 && codes[0] == "CAD") {
    const auto& patterns = DUAL_CURRENCY_PATTERNS();
    if (std::any_of(patterns.begin(), patterns.end(), [&](const Regex& re) { return re.contains(std::u32string_view(text)); })) {
      return {"CNY", "CAD"};
    }
  }
  return codes;
}

std::optional<std::string> _detect_global_currency(std::string_view query) {
  std::vector<std::string> codes = _detect_global_currencies(query);
  if (codes.empty()) return std::nullopt;
  return std::move(codes.front());
}

Json& _attach_multi_currency_templates(Json& contract, std::string_view query) {
  require_record(contract, "contract");
  if (member_or_null(contract, "status") != "planned" || member_or_null(contract, "query_mode") != "dataset_query") {
    return contract;
  }
  const std::vector<std::string> codes = _detect_global_currencies(query);
  if (codes.size() < 2) return contract;
  Json* ref = contract.contains("execution_ref") ? &contract["execution_ref"] : nullptr;
  if (ref == nullptr || !ref->is_object()) return contract;
  const Json* base = find_member(*ref, "query_template");
  if (base == nullptr || !base->is_object()) return contract;

  // Every template is a copy of its own: nothing is shared between two of them.
  Json templates = Json::array();
  for (const std::string& code : codes) {
    Json copy = *base;
    copy["globalCurrency"] = code;
    templates.push_back(std::move(copy));
  }
  Json first = templates.front();
  (*ref)["requested_global_currencies"] = codes;
  (*ref)["query_templates"] = std::move(templates);
  (*ref)["query_template"] = std::move(first);
  (*ref)["currency_execution_contract_zh"] =
      "每个 query_templates 项必须分别调用取数服务；禁止用任一结果配合外部汇率或本地换算生成其他币种。各次查询除 "
      "globalCurrency 外的表、字段、时间和筛选必须完全一致。";
  return contract;
}

}  // namespace tessaro::askbrief::detail
