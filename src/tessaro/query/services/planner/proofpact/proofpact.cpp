/*
 * Builds the proofpact contract from one query result record in a single depth-first walk that
 * never builds a flattened list. Walk hands each evidence item to a visitor as an ItemView, which
 * borrows its path and value from the walk, and lists collapse to their last scalar or are kept
 * whole. build_contract's visitor copies only the items it keeps, records whether anything is
 * missing and captures the first item for each of five looked-up names. From those it picks
 * disclosure and forbidden-inference codes, dedupes them, adds their texts and refuses a contract
 * larger than MAX_OUTPUT_BYTES. The detail functions apply the same rules to a flattened list of
 * records.
 */
#include "tessaro/query/services/planner/proofpact/proofpact.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/proofpact/proofpact_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

namespace tessaro::proofpact {
namespace {

// Appended to a list's path when only its latest scalar stands for the list; is_required_path
// treats any path ending in it as required evidence.
constexpr std::string_view LIST_TAIL = "[-1]";
constexpr std::string_view NUMERIC_EVIDENCE_POLICY_ZH =
    "required_evidence 中用于结论的数值必须原样引用，不得四舍五入或改写精度。";
// A freshness status starting with this text adds the latest_available_period disclosure; the
// match is byte for byte and case sensitive.
constexpr std::string_view LATEST_PERIOD_PREFIX = "monthly_data_available_through_";

// True when any marker occurs anywhere in text, compared byte for byte; callers fold paths first,
// but the freshness status is matched as given.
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

// Full case folding into a reused buffer; paths are nearly always ASCII.
std::string_view fold_into(std::string_view text, std::string& buffer) {
  // For ASCII text, case folding only lowers A to Z, so the cheaper in-place lowering gives the
  // same result. The returned view points into buffer and is valid only until buffer next changes.
  if (is_ascii(text)) {
    buffer.assign(text);
    ascii_lower_in_place(buffer);
  } else {
    buffer = casefold(text);
  }
  return buffer;
}

// The folded text lives in buffer, so one buffer reused across calls avoids a new allocation for
// each path. "Total_Count" folds to "total_count" and matches its marker.
bool is_required_path(std::string_view path, std::string& buffer) {
  const std::string_view folded = fold_into(path, buffer);
  return folded.ends_with(LIST_TAIL) || contains_any(folded, PRIORITY_MARKERS);
}

// The path itself, or its part after the last "." (brackets stay with their segment).
bool matches_suffix(std::string_view path, std::string_view suffix) {
  // "row_count" matches itself; "meta.row_count" matches through its last segment.
  if (path == suffix) return true;
  const std::size_t dot = path.rfind('.');
  // Brackets stay with their segment, so "status[-1]" never matches "status", while
  // "rows[0].status" does.
  return dot != std::string_view::npos && path.substr(dot + 1) == suffix;
}

// One evidence item as the walk meets it. It points into the source and becomes a record only
// when the contract keeps it, so that a large result costs no copies.
struct ItemView {
  enum class Kind { scalar, kept_whole, all_null };

  std::string_view path;
  const Json* value;  // the scalar, or the list that is kept whole; unused for an all-null list
  Kind kind;

  [[nodiscard]] bool missing() const {
    // A scalar null counts as missing, but a kept-whole list never does, even when it holds nulls
    // beside other scalars.
    return kind == Kind::all_null || (kind == Kind::scalar && value->is_null());
  }

  // Scalars are copied and an all-null list reads as null; only the kept-whole case builds a new
  // list.
  [[nodiscard]] Json value_json() const {
    switch (kind) {
      case Kind::scalar:
        return *value;
      case Kind::all_null:
        return nullptr;
      case Kind::kept_whole:
        break;
    }
    // Records and lists beside the scalars are dropped.
    Json whole = Json::array();
    for (const Json& element : *value) {
      if (!element.is_structured()) whole.push_back(element);
    }
    return whole;
  }

  // Produces the flattened record form with path and value, adding all_values_missing only for an
  // all-null list.
  [[nodiscard]] Json record() const {
    Json item = Json::object();
    item["path"] = std::string(path);
    item["value"] = value_json();
    if (kind == Kind::all_null) item["all_values_missing"] = true;
    return item;
  }
};

// Walks a value depth first, in stored key order, and hands every evidence item to `visit`.
template <class Visit>
class Walk {
 public:
  // The walk holds the visitor by reference and owns the path buffer that every ItemView borrows.
  Walk(Visit& visit, std::string path) : visit_(visit), path_(std::move(path)) {}

  // `depth` counts the records and lists that enclose `value`.
  void value(const Json& value, std::size_t depth) {
    // The limit applies only to records and lists; a scalar at that depth is still visited.
    if (value.is_structured() && depth >= detail::MAX_NESTING_DEPTH) {
      throw RuntimeError("evidence_source_too_deep");
    }
    if (value.is_object()) {
      // A dot is added only after a non-empty prefix, so {"a":{"b":1}} gives "a.b"; each key is
      // appended, walked, then cut back to mark.
      const std::size_t mark = path_.size();
      for (auto it = value.begin(); it != value.end(); ++it) {
        // Keys are checked because they become part of paths copied into the contract.
        check_source_text(it.key());
        if (mark != 0) path_ += '.';
        path_ += it.key();
        this->value(it.value(), depth + 1);
        path_.resize(mark);
      }
    } else if (value.is_array()) {
      list(value, depth);
    } else {
      if (value.is_string()) check_source_text(value.get_ref<const std::string&>());
      // Any scalar, null included, is visited as an item under the current path.
      visit_(ItemView{path_, &value, ItemView::Kind::scalar});
    }
  }

 private:
  // Null counts as a scalar here: [1, null, 3] under "sales" yields "sales[-1]" = 3, while
  // [{"a":1}, null] under "rows" yields "rows[-1]" = null and drops the record. Only a list with
  // no scalar at all is descended into.
  void list(const Json& list, std::size_t depth) {
    // An empty list yields no item, so it neither counts as missing nor appears in the contract.
    if (list.empty()) return;
    // [null, null] under "q" yields one all_null item at path "q", which missing() reports.
    if (std::all_of(list.begin(), list.end(), [](const Json& e) { return e.is_null(); })) {
      visit_(ItemView{path_, &list, ItemView::Kind::all_null});
      return;
    }
    // The last non-structured element wins even when it is null, so [4, null] yields a missing
    // item.
    const Json* last_scalar = nullptr;
    for (const Json& element : list) {
      if (!element.is_structured()) last_scalar = &element;
    }
    if (last_scalar != nullptr) {
      // A list that defines the query's scope is cited whole; any other is a series whose latest
      // value stands for it. Records and lists beside scalars are never descended into.
      if (contains_any(fold_into(path_, folded_), detail::KEPT_WHOLE_MARKERS)) {
        for (const Json& element : list) {
          // Every scalar of a kept-whole list is copied by value_json, so each of its strings is
          // checked.
          if (element.is_string()) check_source_text(element.get_ref<const std::string&>());
        }
        visit_(ItemView{path_, &list, ItemView::Kind::kept_whole});
      } else {
        // Only the last scalar is ever copied, so the other strings of a series are not checked.
        if (last_scalar->is_string()) check_source_text(last_scalar->get_ref<const std::string&>());
        const std::size_t mark = path_.size();
        // The tail is appended only while the item is visited, then cut back so the caller's
        // resize to its own mark still holds.
        path_ += LIST_TAIL;
        visit_(ItemView{path_, last_scalar, ItemView::Kind::scalar});
        path_.resize(mark);
      }
      return;
    }
    const std::size_t mark = path_.size();
    for (std::size_t index = 0; index < list.size(); ++index) {
      // A 64-bit size_t has at most 20 decimal digits, so 24 bytes always hold the index and
      // to_chars cannot run out of room.
      char digits[24];
      const auto written = std::to_chars(std::begin(digits), std::end(digits), index);
      path_ += '[';
      path_.append(digits, written.ptr);
      path_ += ']';
      value(list[index], depth + 1);
      path_.resize(mark);
    }
  }

  // Fields: the visitor every item goes to, the growing path that items borrow, and a reused
  // buffer for folding list paths.
  Visit& visit_;
  std::string path_;
  std::string folded_;
};

template <class Visit>
void walk(const Json& source, std::string path, Visit visit) {
  Walk<Visit>(visit, std::move(path)).value(source, 0);
}

// Paths are written by the flattening as text; anything else is read in its text form.
std::string path_text(const Json& item) {
  const Json* path = find_member(item, "path");
  if (path == nullptr) return {};
  if (path->is_string()) return path->get_ref<const std::string&>();
  return text_form(*path);
}

std::string status_text(const Json& value) { return truthy(value) ? text_form(value) : std::string(); }

// Zero as the host compares numbers: 0 and 0.0, and false; never "0" or null.
bool is_numeric_zero(const Json& value) {
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  return false;
}

// The host's value equality: a boolean equals the number it counts as, and records compare
// regardless of key order.
bool same_value(const Json& a, const Json& b) {
  if (a.is_boolean() && b.is_number()) return Json(a.get<bool>() ? 1 : 0) == b;
  if (a.is_number() && b.is_boolean()) return same_value(b, a);
  if (a.is_array() && b.is_array()) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_value);
  }
  if (a.is_object() && b.is_object()) {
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

// The cap limits required and missing_paths separately, while any_missing and the lookups see
// every item of the source, so every key and copied string is still checked past the cap.
Json build_contract(const Json& source, std::size_t cap, const std::string& dataset_name_zh) {
  // One pass over the source does what the flattened list is needed for: the required items
  // and missing paths up to the cap, whether anything is missing at all, and the first item
  // for each looked-up name.
  static constexpr std::array<std::string_view, 5> LOOKED_UP = {"freshness_status", "status", "row_count",
                                                                "total_count", "currency_metadata_status"};
  // found marks each name once it has matched; lookups_pending counts the names still open so the
  // visitor can skip the scan once all five are found.
  std::array<bool, LOOKED_UP.size()> found{};
  std::array<Json, LOOKED_UP.size()> looked_up;
  std::size_t lookups_pending = LOOKED_UP.size();
  Json required = Json::array();
  Json missing_paths = Json::array();
  bool any_missing = false;
  // Reused by is_required_path for every item, so folding allocates at most as the longest path
  // grows.
  std::string folded;
  walk(source, std::string(), [&](const ItemView& item) {
    // Items are taken in walk order until the cap; record() copies the path and value out of the
    // borrowed view.
    if (required.size() < cap && is_required_path(item.path, folded)) required.push_back(item.record());
    if (item.missing()) {
      any_missing = true;
      // The path is copied because the view stops being valid once the visitor returns.
      if (missing_paths.size() < cap) missing_paths.push_back(std::string(item.path));
    }
    if (lookups_pending == 0) return;
    for (std::size_t k = 0; k < LOOKED_UP.size(); ++k) {
      // The first match in walk order wins, and a later match leaves it unchanged: "status" takes
      // "owner.status" if it comes first, but never "freshness_status".
      if (!found[k] && matches_suffix(item.path, LOOKED_UP[k])) {
        found[k] = true;
        // A kept-whole list captures its filtered list of scalars, so a status held in such a list
        // is read through text_form.
        looked_up[k] = item.value_json();
        --lookups_pending;
      }
    }
  });

  // The indexes follow the order of LOOKED_UP: 0 freshness, 1 status, 2 and 3 the counts, 4
  // currency.
  const std::string freshness_status = status_text(looked_up[0]);
  const std::string owner_status = status_text(looked_up[1]);
  // A name that never matched leaves a null value, which is_numeric_zero rejects.
  const Json& row_count = looked_up[2];
  const Json& total_count = looked_up[3];
  const std::string currency_status = status_text(looked_up[4]);

  Json disclosures = Json::array();
  // This code is forbidden for every source.
  Json forbidden = Json::array({"causal_reason_without_evidence"});
  if (any_missing) {
    disclosures.push_back("missing_not_zero");
    forbidden.push_back("requested_period_is_zero");
  }
  // Only an explicit 0, 0.0 or false in either count adds these codes; an absent count does not.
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
  // Dedupe keeps first occurrences in push order, which fixes the order of codes and of their
  // texts.
  disclosures = detail::_deduplicate(disclosures);
  forbidden = detail::_deduplicate(forbidden);

  // An options name that is blank after strip falls back to the source's top-level dataset texts.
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

// Yields one record per item in walk order, each with path and value, and all_values_missing for
// all-null lists.
Json _flatten(const Json& value, const std::string& path) {
  Json items = Json::array();
  walk(value, path, [&items](const ItemView& item) { items.push_back(item.record()); });
  return items;
}

// Folds the item's path and applies the rule of is_required_path; an item without a path reads as
// empty text.
bool _is_required_evidence(const Json& item) {
  std::string folded;
  return is_required_path(path_text(item), folded);
}

// Returns a copy of the first matching item's value, or null when nothing matches or the item has
// no value.
Json _value_for_path(const Json& flattened, std::string_view suffix) {
  for (const Json& item : flattened) {
    if (matches_suffix(path_text(item), suffix)) {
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
// skipped: given 1 then true, only 1 is kept.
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

// All checks run before any work, so a bad name fails even when the source is empty.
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

template <std::floating_point F>
Json build_proofpact(const Json& source, F real_cap, const BuildProofpactOptions& options) {
  // Validates a real cap and turns it into an integer cap for the integer overload.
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
