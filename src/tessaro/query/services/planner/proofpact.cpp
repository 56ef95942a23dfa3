/*
 * Turns one query result record into the proofpact contract. The source is first flattened depth
 * first into path/value items, with each list collapsed to its last scalar or kept whole.
 * build_contract then takes, up to the cap, the items whose paths mark them as required evidence
 * and the paths of missing values. It looks up five status and count fields by path suffix to
 * choose disclosure and forbidden-inference codes, dedupes them and pairs them with their texts.
 * The public overloads validate the source, cap and name first, and a finished contract whose
 * compact JSON exceeds MAX_OUTPUT_BYTES is refused.
 */
#include "tessaro/query/services/planner/proofpact.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/proofpact_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tessaro::proofpact {
namespace {

// Appended to a list's path when only its latest scalar is kept; _is_required_evidence treats any
// path ending in it as required, so "sales[-1]" is kept whenever the cap allows.
constexpr std::string_view LIST_TAIL = "[-1]";
constexpr std::string_view NUMERIC_EVIDENCE_POLICY_ZH =
    "required_evidence 中用于结论的数值必须原样引用，不得四舍五入或改写精度。";
// A freshness status starting with this text adds the latest_available_period disclosure. The
// match is byte for byte and case sensitive.
constexpr std::string_view LATEST_PERIOD_PREFIX = "monthly_data_available_through_";

// True when any marker occurs anywhere in text, compared byte for byte; flatten_list and
// _is_required_evidence casefold the path first, while the freshness check in build_contract does
// not.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [text](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

// Text of the source is copied into the contract and written as JSON; refuse it here rather
// than fail later, or not at all when it falls beyond the cap.
void check_source_text(const std::string& text) {
  if (!is_valid_utf8(text)) throw ValueError("evidence_source_invalid_utf8");
}

// Every flattened item has these two members; only flatten_list's all-null case adds a third,
// all_values_missing.
Json make_item(const std::string& path, Json value) {
  Json item = Json::object();
  item["path"] = path;
  item["value"] = std::move(value);
  return item;
}

// Declared ahead because flatten_list and flatten_into recurse into each other.
void flatten_into(Json& out, const Json& value, std::string& path, std::size_t depth);

// Emits at most one item for a list that holds any scalar, and null counts as a scalar here: [1,
// null, 3] under "sales" gives "sales[-1]" = 3, while [{"a":1}, null] gives "rows[-1]" = null and
// drops the record. Only a list with no scalar at all is descended into.
void flatten_list(Json& out, const Json& list, std::string& path, std::size_t depth) {
  // An empty list emits nothing, so it never counts as missing and never appears in required
  // evidence.
  if (list.empty()) return;
  // [null, null] under "q" gives one item, path "q" with value null and all_values_missing true,
  // so is_missing reports it.
  if (std::all_of(list.begin(), list.end(), [](const Json& e) { return e.is_null(); })) {
    Json item = make_item(path, nullptr);
    item["all_values_missing"] = true;
    out.push_back(std::move(item));
    return;
  }
  // The last non-structured element wins, even when it is null: [4, null] yields a null value,
  // which is_missing then counts.
  const Json* last_scalar = nullptr;
  for (const Json& element : list) {
    if (!element.is_structured()) last_scalar = &element;
  }
  if (last_scalar != nullptr) {
    // Records and lists beside scalars are dropped, never descended into.
    if (contains_any(casefold(path), detail::KEPT_WHOLE_MARKERS)) {
      // Only scalars are copied into the whole list, so each of their strings is checked; the
      // other scalars of a series are never copied and never checked.
      Json whole = Json::array();
      for (const Json& element : list) {
        if (element.is_structured()) continue;
        if (element.is_string()) check_source_text(element.get_ref<const std::string&>());
        whole.push_back(element);
      }
      out.push_back(make_item(path, std::move(whole)));
    } else {
      if (last_scalar->is_string()) check_source_text(last_scalar->get_ref<const std::string&>());
      // A copy is extended so the shared path buffer stays untouched for the caller's resize.
      std::string tail_path = path;
      tail_path += LIST_TAIL;
      out.push_back(make_item(tail_path, *last_scalar));
    }
    return;
  }
  // Each index is appended and then cut back to mark, so siblings see the same prefix: a list of
  // two records under "rows" gives "rows[0].amount", then "rows[1].amount".
  const std::size_t mark = path.size();
  for (std::size_t index = 0; index < list.size(); ++index) {
    path += '[';
    path += std::to_string(index);
    path += ']';
    flatten_into(out, list[index], path, depth + 1);
    path.resize(mark);
  }
}

// `depth` counts the records and lists that enclose `value`.
void flatten_into(Json& out, const Json& value, std::string& path, std::size_t depth) {
  // The limit applies only to records and lists; a scalar at that depth is still emitted.
  if (value.is_structured() && depth >= detail::MAX_NESTING_DEPTH) {
    throw RuntimeError("evidence_source_too_deep");
  }
  if (value.is_object()) {
    // A dot is added only after a non-empty prefix, so top-level keys carry none: {"a":{"b":1}}
    // gives "a.b".
    const std::size_t mark = path.size();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Keys are checked because they become part of paths copied into the contract.
      check_source_text(it.key());
      if (mark != 0) path += '.';
      path += it.key();
      flatten_into(out, it.value(), path, depth + 1);
      path.resize(mark);
    }
    return;
  }
  if (value.is_array()) {
    // The list is handed over at its own depth; flatten_list adds one for each element it descends
    // into.
    flatten_list(out, value, path, depth);
    return;
  }
  if (value.is_string()) check_source_text(value.get_ref<const std::string&>());
  // Any scalar, null included, becomes an item under the current path.
  out.push_back(make_item(path, value));
}

// Paths are written by the flattening as text; anything else is read in its text form.
std::string path_text(const Json& item) {
  // An item without a path reads as empty text.
  const Json* path = find_member(item, "path");
  if (path == nullptr) return {};
  if (path->is_string()) return path->get_ref<const std::string&>();
  return text_form(*path);
}

// Missing means an all-null list, an item without a value, or a null value; false or 0 are present
// values.
bool is_missing(const Json& item) {
  const Json* all_missing = find_member(item, "all_values_missing");
  if (all_missing != nullptr && all_missing->is_boolean() && all_missing->get<bool>()) return true;
  const Json* value = find_member(item, "value");
  return value == nullptr || value->is_null();
}

// Values that truthy rejects give empty text, so none of the status comparisons in build_contract
// match them.
std::string status_text(const Json& value) { return truthy(value) ? text_form(value) : std::string(); }

// Zero as the host compares numbers: 0 and 0.0, and false; never "0" or null.
bool is_numeric_zero(const Json& value) {
  // -0.0 also compares equal to 0.0 and counts as zero.
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  return false;
}

// The host's value equality: a boolean equals the number it counts as, and records compare
// regardless of key order.
bool same_value(const Json& a, const Json& b) {
  // true is compared as 1 and false as 0, so true equals 1.
  if (a.is_boolean() && b.is_number()) return Json(a.get<bool>() ? 1 : 0) == b;
  if (a.is_number() && b.is_boolean()) return same_value(b, a);
  if (a.is_array() && b.is_array()) {
    // Elements are compared with the same rule, so [true] equals [1].
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_value);
  }
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of a in b is enough; {"a":1,"b":2} equals {"b":2,"a":1}.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const Json* other = find_member(b, it.key());
      if (other == nullptr || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

template <std::size_t N>
Json texts_for(const Json& codes, const std::array<CodeMessage, N>& table) {
  Json texts = Json::array();
  for (const Json& code : codes) {
    if (!code.is_string()) continue;
    const std::string& name = code.get_ref<const std::string&>();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&name](const CodeMessage& entry) { return entry.first == name; });
    if (found != table.end()) texts.push_back(std::string(found->second));
  }
  return texts;
}

Json build_contract(const Json& source, std::size_t cap, const std::string& dataset_name_zh) {
  // The whole source is flattened whatever the cap is, so every key and copied string is checked
  // and any_missing sees every item.
  const Json flattened = detail::_flatten(source);

  Json required = Json::array();
  Json missing_paths = Json::array();
  bool any_missing = false;
  for (const Json& item : flattened) {
    // The two caps are counted separately; with cap 2 and five missing items, missing_paths holds
    // two paths while any_missing is still set.
    if (required.size() < cap && detail::_is_required_evidence(item)) required.push_back(item);
    if (is_missing(item)) {
      any_missing = true;
      if (missing_paths.size() < cap) missing_paths.push_back(path_text(item));
    }
  }

  // Each lookup takes the first item in walk order whose whole path or last dotted segment equals
  // the name, so "status" matches "owner.status" but not "freshness_status".
  const std::string freshness_status = status_text(detail::_value_for_path(flattened, "freshness_status"));
  const std::string owner_status = status_text(detail::_value_for_path(flattened, "status"));
  const Json row_count = detail::_value_for_path(flattened, "row_count");
  const Json total_count = detail::_value_for_path(flattened, "total_count");
  const std::string currency_status =
      status_text(detail::_value_for_path(flattened, "currency_metadata_status"));

  Json disclosures = Json::array();
  // This code is forbidden for every source.
  Json forbidden = Json::array({"causal_reason_without_evidence"});
  if (any_missing) {
    disclosures.push_back("missing_not_zero");
    forbidden.push_back("requested_period_is_zero");
  }
  // A count that is absent reads as null, which is_numeric_zero rejects, so only an explicit 0,
  // 0.0 or false adds these codes.
  if (is_numeric_zero(row_count) || is_numeric_zero(total_count)) {
    disclosures.push_back("zero_rows_not_business_zero");
    forbidden.push_back("business_value_is_zero");
  }
  if (contains_any(freshness_status, detail::FRESHNESS_MARKERS)) {
    disclosures.push_back("freshness_uncertain");
    forbidden.push_back("business_drop_confirmed");
  }
  if (freshness_status.starts_with(LATEST_PERIOD_PREFIX)) {
    disclosures.push_back("latest_available_period");
  }
  if (currency_status == "not_explicitly_declared") {
    disclosures.push_back("currency_not_declared");
  }
  if (owner_status == "owner_confirmation_required") {
    disclosures.push_back("owner_confirmation_required");
    forbidden.push_back("datasets_directly_mergeable");
  }
  // Dedupe keeps first occurrences in push order, which fixes the order of codes and texts in the
  // contract.
  disclosures = detail::_deduplicate(disclosures);
  forbidden = detail::_deduplicate(forbidden);

  // An options name that is blank after strip falls back to the source's dataset texts.
  std::string name = strip(dataset_name_zh);
  if (name.empty()) name = detail::_dataset_name(source);

  Json contract = Json::object();
  contract["contract"] = std::string(CONTRACT);
  contract["dataset_name_zh"] = std::move(name);
  contract["numeric_evidence_policy_zh"] = std::string(NUMERIC_EVIDENCE_POLICY_ZH);
  contract["required_evidence"] = std::move(required);
  contract["required_disclosure_codes"] = disclosures;
  contract["required_disclosures_zh"] = texts_for(disclosures, DISCLOSURE_MESSAGES);
  contract["forbidden_inference_codes"] = forbidden;
  contract["forbidden_inferences_zh"] = texts_for(forbidden, FORBIDDEN_MESSAGES);
  contract["missing_paths"] = std::move(missing_paths);
  contract["freshness_status"] = freshness_status;

  // The contract is measured whole and refused rather than trimmed, so a large cap can make the
  // call fail.
  if (compact_json_size(contract) > MAX_OUTPUT_BYTES) {
    throw RuntimeError("proofpact_output_too_large");
  }
  return contract;
}

}  // namespace

namespace detail {

// The prefix is copied into one buffer that flatten_into extends and cuts back for each item.
Json _flatten(const Json& value, const std::string& path) {
  Json out = Json::array();
  std::string buffer = path;
  flatten_into(out, value, buffer, 0);
  return out;
}

// Paths are folded before matching, so "Total_Count" matches the marker "total_count"; a path
// ending in "[-1]" is required even without a marker.
bool _is_required_evidence(const Json& item) {
  const std::string folded = casefold(path_text(item));
  if (std::string_view(folded).ends_with(LIST_TAIL)) return true;
  return contains_any(folded, PRIORITY_MARKERS);
}

// Returns a copy of the first matching item's value, or null when no item matches or it has no
// value.
Json _value_for_path(const Json& flattened, std::string_view suffix) {
  std::string converted;
  for (const Json& item : flattened) {
    // Items come from the flattening with text paths; only odd ones need converting.
    const Json* stored = find_member(item, "path");
    std::string_view path;
    if (stored != nullptr && stored->is_string()) {
      path = stored->get_ref<const std::string&>();
    } else {
      converted = path_text(item);
      path = converted;
    }
    // Brackets stay with their segment: "rows[0].status" ends in "status", but "status[-1]"
    // matches no "status" lookup.
    const std::size_t dot = path.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (path == suffix || last == suffix) {
      const Json* value = find_member(item, "value");
      return value == nullptr ? Json() : *value;
    }
  }
  return Json();
}

// Only top-level string members whose key starts with "dataset" count; empty and repeated texts
// are skipped, so {"dataset":"A","dataset_b":"A","dataset_c":"B"} gives "A、B" in stored key order.
std::string _dataset_name(const Json& source) {
  std::vector<std::string_view> kept;
  if (source.is_object()) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      if (!std::string_view(it.key()).starts_with("dataset")) continue;
      if (!it.value().is_string()) continue;
      const std::string& text = it.value().get_ref<const std::string&>();
      if (text.empty()) continue;
      if (std::find(kept.begin(), kept.end(), text) == kept.end()) kept.push_back(text);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) joined += "、";
    joined += kept[i];
  }
  return joined;
}

// Values that truthy rejects are dropped, and a value equal to an earlier one under same_value is
// skipped, so 1 and true keep only the first.
Json _deduplicate(const Json& values) {
  Json out = Json::array();
  for (const Json& value : values) {
    if (!truthy(value)) continue;
    const bool seen =
        std::any_of(out.begin(), out.end(), [&value](const Json& kept) { return same_value(kept, value); });
    if (!seen) out.push_back(value);
  }
  return out;
}

}  // namespace detail

// The checks run before any work, so a bad name fails even when the source is empty.
Json build_proofpact(const Json& source, std::int64_t max_evidence, const BuildProofpactOptions& options) {
  if (!source.is_object()) throw TypeError("evidence_source_must_be_object");
  if (max_evidence < 1) throw ValueError("max_evidence_must_be_positive");
  if (!is_valid_utf8(options.dataset_name_zh)) throw ValueError("dataset_name_zh_invalid_utf8");
  // max_evidence is at least 1 here, so the conversion never sees a negative value.
  return build_contract(source, static_cast<std::size_t>(max_evidence), options.dataset_name_zh);
}

Json build_proofpact(const Json& source, const BuildProofpactOptions& options) {
  return build_proofpact(source, MAX_EVIDENCE, options);
}

// Validates a real cap and turns it into an integer cap for the integer overload.
template <std::floating_point F>
Json build_proofpact(const Json& source, F real_cap, const BuildProofpactOptions& options) {
  if (!source.is_object()) throw TypeError("evidence_source_must_be_object");
  const auto max_evidence = static_cast<double>(real_cap);
  if (std::isnan(max_evidence)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(max_evidence)) throw RangeError("cannot convert float infinity to integer");
  // Truncation goes toward zero: 2.9 becomes 2, and 0.5 becomes 0 and is refused.
  const double truncated = std::trunc(max_evidence);
  if (truncated < 1.0) throw ValueError("max_evidence_must_be_positive");
  // A cap beyond every list takes the whole list, however large it is.
  constexpr double int64_limit = 9223372036854775808.0;
  const std::int64_t cap = truncated >= int64_limit ? std::numeric_limits<std::int64_t>::max()
                                                    : static_cast<std::int64_t>(truncated);
  return build_proofpact(source, cap, options);
}

template Json build_proofpact<float>(const Json&, float, const BuildProofpactOptions&);
template Json build_proofpact<double>(const Json&, double, const BuildProofpactOptions&);
template Json build_proofpact<long double>(const Json&, long double, const BuildProofpactOptions&);

}  // namespace tessaro::proofpact
