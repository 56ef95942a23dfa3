/*
 * Builds planning guidance for one dataset out of metadata rows: which dimensions and metrics to
 * offer, which filter columns the account may use, and the dataset's default filters.
 * build_guidance checks every option before it touches the adapter. It then loads dataset, field
 * and select-column rows, finds the single dataset whose alias matches, and falls back to rows
 * derived from select columns when that dataset has no fields of its own. Rows travel as RowLists
 * of pointers into the loaded lists, so those lists must outlive them. All ranking shares one text
 * pipeline: _normalize_text, scan_tokens (ASCII words and Chinese bigrams) and _field_score.
 */
#include "tessaro/query/services/planner/tablecoach.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"
#include "tessaro/common/record.h"
#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"
#include "tessaro/query/services/planner/field_semantics.h"
#include "tessaro/query/services/planner/tablecoach_internal.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>

namespace tessaro::tablecoach {

// Built once on first use and shared afterwards; it matches runs of lowercase ASCII letters and
// digits, the same word class scan_tokens cuts.
const Regex& ASCII_WORD_RE() {
  static const Regex re("[a-z0-9]+");
  return re;
}

// Matches runs of U+3400..U+9FFF, the same range is_chinese_cp tests.
const Regex& CHINESE_RE() {
  static const Regex re("[\\u3400-\\u9fff]+");
  return re;
}

// Three alternatives: a numbered department such as 三部 (optionally led by 项目); 部门 followed by an
// optional separator and a 2–30 character name; or an analysis verb followed by a short name
// ending in 的数据 or 的情况. _permission_scope tests it against the raw query to pin dept_name.
const Regex& DEPARTMENT_VALUE_RE() {
  static const Regex re(
      "(?:项目)?[零〇一二三四五六七八九十百\\d]+部"
      "|部门\\s*(?:为|是|=|：|:)?\\s*[\\u4e00-\\u9fffA-Za-z0-9_-]{2,30}"
      "|(?:分析|查询|获取|查看)\\s*[\\u4e00-\\u9fffA-Za-z0-9_-]{2,30}?的(?:数据|情况)");
  return re;
}

namespace detail {
namespace {

// The only two modes build_guidance accepts; the helpers compare against these views, so any
// spelling change must happen here and in build_guidance's check.
constexpr std::string_view CONTRACT_MODE = "contract";
constexpr std::string_view FULL_MODE = "full";

// Uppercase letters are not identifier bytes, because callers only pass case-folded text.
bool is_identifier_byte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The < 0x80 guard stops a wide code point whose low byte happens to look like a letter from
// counting as one.
bool is_identifier_cp(char32_t cp) noexcept {
  return cp < 0x80 && is_identifier_byte(static_cast<unsigned char>(cp));
}

// The CJK Extension A and Unified Ideographs blocks; both the fast normaliser and the tokenizer
// use exactly this range.
bool is_chinese_cp(char32_t cp) noexcept { return cp >= 0x3400 && cp <= 0x9fff; }

// Text made only of ASCII and of U+3400..U+9FFF is left unchanged by NFKC, and case folding
// only lowers its ASCII letters; such text (nearly all metadata and requests) skips ICU.
// Anything else, invalid UTF-8 included, takes the full road.
bool is_fast_normalizable(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Only lead bytes 0xE3..0xE9 can start a three-byte sequence inside U+3000..U+9FFF. A
    // truncated tail (fewer than two bytes left) sends the text to the full road. For example, 中 =
    // E4 B8 AD decodes as (4<<12)|(0x38<<6)|0x2D = 0x4E2D.
    if (b0 < 0xE3 || b0 > 0xE9 || i + 2 >= n) return false;
    const unsigned char b1 = s[i + 1];
    const unsigned char b2 = s[i + 2];
    // A lead byte without two continuation bytes is malformed, and returning false leaves the
    // decision to ICU.
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
    const char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
    // Lead byte 0xE3 also covers U+3000..U+33FF (CJK punctuation and similar), which NFKC may
    // change, so those characters fail here.
    if (!is_chinese_cp(cp)) return false;
    i += 3;
  }
  return true;
}

// The fast path's counterpart of strip: it trims bytes that is_space accepts from both ends and
// returns a copy.
std::string fast_strip(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && is_space(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// A key under which two values are the same exactly when they are equal values of the same
// kind: texts by their content, everything else by its canonical JSON text.
std::string value_key(const Json& value) {
  // The one-letter prefix keeps kinds apart: the text "1" keys as s1 and the number 1 keys as j1.
  // Sorted compact JSON makes maps equal regardless of member order.
  if (value.is_string()) return "s" + value.get_ref<const std::string&>();
  return "j" + write_json(value, JsonForm::sorted_compact);
}

// A map with room for `members` keys. A map's members live in a vector whose elements cannot
// be moved (their keys are const), so every growth would copy the whole nested record.
Json object_with_room(std::size_t members) {
  // Every caller in this file passes exactly the largest number of keys it goes on to assign.
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

// Callers check is_string first; the reference stays valid only while `value` does.
const std::string& text_of(const Json& value) { return value.get_ref<const std::string&>(); }

// A missing member, or a non-string such as the number 1, never equals the text, so
// has_formula_config: 1 does not mark a formula.
bool equals_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && text_of(*value) == text;
}

// The member, or "" when the row has none (absent or null).
Json member_or_empty_text(const Json& row, std::string_view key) {
  const Json* value = find_member(row, key);
  if (value == nullptr || value->is_null()) return "";
  return *value;
}

// An empty needle is found in every haystack, so _field_score only passes labels it has checked to
// be non-empty, or bases of at least two characters.
bool contains_text(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Calls `visit` with every token of a normalised text, as views into it, repeats included.
template <typename Visit>
void scan_tokens(std::string_view normalized, Visit&& visit) {
  // Tokens are views into `normalized`, so a visitor that keeps them must not outlive that text.
  const auto* s = reinterpret_cast<const unsigned char*>(normalized.data());
  const std::size_t n = normalized.size();
  // Byte length of the character at `i` when it is Chinese (U+3400..U+9FFF), else 0.
  const auto chinese_at = [&](std::size_t i) -> std::size_t {
    // A character needs three bytes; a truncated tail is not Chinese, and the byte then falls
    // through to the non-ASCII skip.
    if (i + 2 >= n) return 0;
    if (s[i] < 0xE3 || s[i] > 0xE9) return 0;
    const char32_t cp =
        (char32_t(s[i] & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | char32_t(s[i + 2] & 0x3F);
    return is_chinese_cp(cp) ? 3 : 0;
  };
  // Only lowercase letters and digits count, because the text is already normalised; '_' splits
  // words, so order_id yields order and id.
  const auto is_word = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < n) {
    if (is_word(s[i])) {
      std::size_t j = i;
      while (j < n && is_word(s[j])) ++j;
      visit(normalized.substr(i, j - i));
      i = j;
    } else if (chinese_at(i) != 0) {
      std::size_t j = i;
      while (j < n && chinese_at(j) != 0) j += 3;
      // A lone Chinese character is its own token, so a one-character label can still match.
      if (j - i == 3) {
        visit(normalized.substr(i, 3));
      } else {
        // Longer runs yield overlapping bigrams: a three-character run (9 bytes) gives k = i and k
        // = i+3, i.e. AB and BC; k = i+6 stops since i+9 < i+9 fails.
        for (std::size_t k = i; k + 3 < j; k += 3) visit(normalized.substr(k, 6));
      }
      i = j;
    } else if (s[i] < 0x80) {
      ++i;
    } else {
      // Skip one whole character of another kind.
      ++i;
      while (i < n && (s[i] & 0xC0) == 0x80) ++i;
    }
  }
}

// How many distinct tokens of the normalised text are in `tokens`.
std::size_t common_token_count(std::string_view normalized, const TokenSet& tokens) {
  // Sort plus unique counts each distinct token once, so a word repeated in a label does not
  // inflate the score.
  std::vector<std::string_view> hits;
  scan_tokens(normalized, [&](std::string_view token) {
    if (tokens.find(token) != tokens.end()) hits.push_back(token);
  });
  std::sort(hits.begin(), hits.end());
  return static_cast<std::size_t>(std::unique(hits.begin(), hits.end()) - hits.begin());
}

// The part of a normalised label before its first opening parenthesis, trimmed.
std::string base_name(const std::string& label) {
  // Cuts at whichever comes first, '(' or the fullwidth '（'. For example, 销售额(万元) gives 销售额, while
  // a label with no parenthesis comes back unchanged.
  std::size_t cut = label.find('(');
  const std::size_t wide = label.find("\xEF\xBC\x88");  // U+FF08
  if (wide != std::string::npos && (cut == std::string::npos || wide < cut)) cut = wide;
  if (cut == std::string::npos) return label;
  return strip(std::string_view(label).substr(0, cut));
}

// A cap of 9 keeps 90+length at most 99, below the identifier score of 100, and 80+length at most
// 89, below any full-label hit.
int capped_length(const std::string& text) {
  return static_cast<int>(std::min<std::size_t>(cp_length(text), 9));
}

// Accepts integers of at least 1. An unsigned value above INT64_MAX is clamped (2^64−1 becomes
// INT64_MAX), while 0 or −3 raise invalid_output_limit.
std::int64_t limit_value(const Json& value) {
  if (!is_integer(value)) throw ValueError("invalid_output_limit");
  std::int64_t limit = 0;
  if (value.is_number_unsigned()) {
    const auto raw = value.get<std::uint64_t>();
    limit = raw > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(raw);
  } else {
    limit = value.get<std::int64_t>();
  }
  if (limit < 1) throw ValueError("invalid_output_limit");
  return limit;
}

// All or nothing: one non-map element fails the whole list. The pointers address elements of
// `list`, which must stay alive and unchanged while they are used.
RowList checked_rows(const Json& list, const char* error) {
  if (!list.is_array()) throw TypeError(error);
  RowList rows;
  rows.reserve(list.size());
  for (const Json& row : list) {
    if (!row.is_object()) throw TypeError(error);
    rows.push_back(&row);
  }
  return rows;
}

}  // namespace

// ---------------------------------------------------------------- text matching

std::string _normalize_text(std::string_view text) {
  // On the fast path only trimming and ASCII lowering are needed; any other input goes to the full
  // normalize_text.
  if (is_fast_normalizable(text)) {
    std::string lowered = fast_strip(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  }
  return normalize_text(text);
}

std::string _normalize(const Json& value) {
  return value.is_string() ? _normalize_text(text_of(value)) : std::string();
}

// Same trimming and NFKC as _normalize but without case folding; the exact tiers of
// _resolve_requested_fields rely on it. Non-strings give empty text.
std::string _normalize_case_sensitive(const Json& value) {
  if (!value.is_string()) return {};
  const std::string& text = text_of(value);
  if (is_fast_normalizable(text)) return fast_strip(text);
  return strip(nfkc(text));
}

// Normalises first, so a caller's text may be raw or already normalised; repeated tokens merge in
// the set.
TokenSet _tokens_text(std::string_view text) {
  const std::string normalized = _normalize_text(text);
  TokenSet tokens;
  scan_tokens(normalized, [&](std::string_view token) { tokens.emplace(token); });
  return tokens;
}

TokenSet _tokens(const Json& value) { return value.is_string() ? _tokens_text(text_of(value)) : TokenSet{}; }

// True when `identifier` occurs with neither neighbour in [a-z0-9_]. For example, order_id is
// found in "sum order_id by day" but not in "order_ids". An empty identifier matches at any
// position whose two neighbours are both free, including the empty text.
bool _contains_identifier(std::string_view text, std::string_view identifier) {
  if (identifier.empty()) {
    // Every position is an occurrence; check them by code point.
    const std::u32string t = to_u32(text);
    for (std::size_t i = 0; i <= t.size(); ++i) {
      const bool left_free = i == 0 || !is_identifier_cp(t[i - 1]);
      const bool right_free = i == t.size() || !is_identifier_cp(t[i]);
      if (left_free && right_free) return true;
    }
    return false;
  }
  // On UTF-8 bytes: a byte of a multi-byte character is never an identifier character, and a
  // match of valid UTF-8 starts on a character boundary, so this equals the code-point search.
  for (std::size_t at = text.find(identifier); at != std::string_view::npos;
       at = text.find(identifier, at + 1)) {
    const std::size_t end = at + identifier.size();
    const bool left_free = at == 0 || !is_identifier_byte(static_cast<unsigned char>(text[at - 1]));
    const bool right_free = end == text.size() || !is_identifier_byte(static_cast<unsigned char>(text[end]));
    if (left_free && right_free) return true;
  }
  return false;
}

// verbose_name first (empty when absent), then every alternate, with non-strings turned into their
// text form; falsy labels, such as empty texts, are dropped.
std::vector<Json> _field_labels(const Json& field) {
  std::vector<Json> labels;
  labels.push_back(member_or(field, "verbose_name", ""));
  if (const Json* alternates = find_member(field, "alt_verbose_names");
      alternates != nullptr && alternates->is_array()) {
    for (const Json& item : *alternates) labels.emplace_back(item.is_string() ? item : Json(text_form(item)));
  }
  std::erase_if(labels, [](const Json& label) { return !truthy(label); });
  return labels;
}

// Scoring ladder: 100 for the field name as a whole identifier, 90+length for a full label found
// in the query, 80+length for its base (at least two characters), otherwise the count of shared
// tokens. The best label wins. For example, the label 销售额(万元) against 本月销售额 misses in full but its
// base 销售额 hits, scoring 80+3 = 83.
int _field_score(const Json& field, std::string_view normalized_query, const TokenSet& query_tokens) {
  const Json* name = find_member(field, "field_name");
  if (name != nullptr) {
    const std::string identifier = _normalize(*name);
    if (!identifier.empty() && _contains_identifier(normalized_query, identifier)) return 100;
  }
  int best = 0;
  const auto score_label = [&](const std::string& label) {
    const std::string base = base_name(label);
    int candidate = 0;
    if (!label.empty() && contains_text(normalized_query, label)) {
      candidate = 90 + capped_length(label);
    } else if (cp_length(base) >= 2 && contains_text(normalized_query, base)) {
      candidate = 80 + capped_length(base);
    } else {
      // Tokens of the base only: a unit in parentheses never counts.
      candidate = static_cast<int>(common_token_count(_normalize_text(base), query_tokens));
    }
    best = std::max(best, candidate);
  };
  // The labels of _field_labels, visited without copying them.
  if (const Json* primary = find_member(field, "verbose_name"); primary != nullptr && truthy(*primary)) {
    score_label(_normalize(*primary));
  }
  if (const Json* alternates = find_member(field, "alt_verbose_names");
      alternates != nullptr && alternates->is_array()) {
    for (const Json& item : *alternates) {
      if (!item.is_string()) {
        score_label(_normalize_text(text_form(item)));
      } else if (!text_of(item).empty()) {
        score_label(_normalize_text(text_of(item)));
      }
    }
  }
  return best;
}

// A field is a formula when has_formula_config is the text "1", or when either expression is
// present and is either not a string (null included) or a non-blank string.
bool _is_formula(const Json& field) {
  if (equals_text(find_member(field, "has_formula_config"), "1")) return true;
  for (const char* key : {"summary_expression", "detail_expression"}) {
    const Json* expression = find_member(field, key);
    if (expression == nullptr) continue;
    if (!expression->is_string()) return true;  // its text form ("None", digits, ...) is never blank
    if (!strip(text_of(*expression)).empty()) return true;
  }
  return false;
}

// Only the name is case-folded; the label is matched as it is. Substring tests also catch names
// such as updated_by, which contains "date".
bool _is_date_field(const Json& field) {
  const Json* name = find_member(field, "field_name");
  const Json* label = find_member(field, "verbose_name");
  const std::string folded_name = name == nullptr ? std::string() : casefold(text_form(*name));
  const std::string label_text = label == nullptr ? std::string() : text_form(*label);
  return contains_text(folded_name, "date") || contains_text(folded_name, "time") ||
         contains_text(label_text, "日期") || contains_text(label_text, "时间");
}

// Only the exact text "1" counts; the number 1 or "true" do not.
bool _is_snapshot(const Json& field) { return equals_text(find_member(field, "snapshot_metric"), "1"); }

// ---------------------------------------------------------------- target dataset loading

RowList rows_of(const Json& list) { return checked_rows(list, "rows_must_be_list_of_maps"); }

// The lookup must be a map holding dataset_alias and nothing else. Matching compares normalised
// aliases, so " Sales" finds a row aliased "sales". It fails with not-found when nothing matches
// and with ambiguous when two rows match.
const Json& _find_dataset(const RowList& datasets, const Json& lookup) {
  if (!lookup.is_object()) throw TypeError("lookup_must_be_map");
  if (lookup.size() != 1 || !has_member(lookup, "dataset_alias"))
    throw ValueError("lookup_requires_dataset_alias");
  const Json& value = require_member(lookup, "dataset_alias");
  if (!value.is_string()) throw TypeError("dataset_alias_must_be_string");
  const std::string trimmed = strip(text_of(value));
  if (trimmed.empty()) throw ValueError("lookup_value_required");
  const std::string wanted = _normalize_text(trimmed);
  const Json* found = nullptr;
  std::size_t matches = 0;
  for (const Json* row : datasets) {
    const Json* alias = find_member(*row, "dataset_alias");
    // A missing or non-string alias normalises to empty text, which never equals the trimmed
    // non-empty wanted alias.
    if (_normalize(alias == nullptr ? Json("") : *alias) != wanted) continue;
    // Counting continues past the first match only to detect ambiguity; the first match is the one
    // returned.
    if (++matches == 1) found = row;
  }
  if (matches == 0) throw LookupError("dataset_not_found_in_current_scope");
  if (matches > 1) throw ValueError("ambiguous_dataset_lookup");
  return *found;
}

// Fields and select columns are kept when their alias member equals the dataset's exactly, without
// normalising, although the dataset itself was found by normalised alias. Every row must carry the
// alias member being compared, or require_member fails.
TargetMetadata _load_target_metadata(const host::MetadataAdapter& adapter, const Json& lookup) {
  TargetMetadata target;
  target.datasets = checked_rows(adapter.datasets_rows(), "datasets_rows_must_be_list_of_maps");
  target.dataset = &_find_dataset(target.datasets, lookup);
  const Json& alias = require_member(*target.dataset, "dataset_alias");
  target.all_fields = checked_rows(adapter.fields_rows(), "fields_rows_must_be_list_of_maps");
  target.all_select_columns =
      checked_rows(adapter.select_columns_rows(), "select_columns_rows_must_be_list_of_maps");
  for (const Json* row : target.all_fields) {
    if (require_member(*row, "dataset_alias") == alias) target.fields.push_back(row);
  }
  for (const Json* row : target.all_select_columns) {
    if (require_member(*row, "current_dataset_alias") == alias) target.select_columns.push_back(row);
  }
  // Passed through unchanged into the result's metadata_fingerprint.
  target.fingerprint = adapter.fingerprint();
  return target;
}

// Keeps the rows of this dataset, drops exact repeats, and then demands unique field names and a
// matching dataset_name. The advisory count is written only when something was dropped, so
// build_guidance reads a default of 0 otherwise.
RowList _validated_dataset_fields(const RowList& fields, const Json& dataset, Json* advisory) {
  if (advisory != nullptr && !advisory->is_object()) throw TypeError("advisory_must_be_map_or_null");
  const Json alias = member_or_null(dataset, "dataset_alias");
  RowList kept;
  for (const Json* row : fields) {
    if (member_or_null(*row, "dataset_alias") == alias) kept.push_back(row);
  }
  if (kept.empty()) throw ValueError("dataset_has_no_fields");

  // Exact repeats can only share their field name, so only rows whose name occurs more than
  // once need their canonical text.
  std::unordered_map<std::string, int> name_counts;
  std::vector<std::string> name_keys;
  name_keys.reserve(kept.size());
  for (const Json* row : kept) {
    const Json* name = find_member(*row, "field_name");
    // The "absent" key cannot collide with value_key output, which always starts with s or j.
    name_keys.push_back(name == nullptr ? std::string("absent") : value_key(*name));
    ++name_counts[name_keys.back()];
  }
  RowList rows;
  rows.reserve(kept.size());
  std::set<std::string> seen_texts;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Two identical rows named amount keep one copy and count one drop. Two different rows named
    // amount are both kept and then fail duplicate_dataset_field below.
    if (name_counts[name_keys[i]] > 1 &&
        !seen_texts.insert(write_json(*kept[i], JsonForm::sorted_compact)).second) {
      continue;
    }
    rows.push_back(kept[i]);
  }
  const std::size_t dropped = kept.size() - rows.size();
  if (dropped > 0 && advisory != nullptr) (*advisory)["duplicate_fields_deduped_count"] = dropped;

  std::set<std::string> names;
  for (const Json* row : rows) {
    if (!names.insert(value_key(require_member(*row, "field_name"))).second) {
      throw ValueError("duplicate_dataset_field");
    }
  }
  for (const Json* row : rows) {
    // Derived rows copy the dataset's own dataset_name, so they always pass this check.
    if (require_member(*row, "dataset_name") != require_member(dataset, "dataset_name")) {
      throw ValueError("field_dataset_name_mismatch");
    }
  }
  return rows;
}

// ---------------------------------------------------------------- requested and derived fields

RequestedFields _resolve_requested_fields(const RowList& fields, const Json& requested_fields) {
  // Every item's kind is checked before any size limit, so a wrong-typed item reports the kind
  // error even in an oversized list.
  static constexpr const char* kind_error = "requested_fields_must_be_iterable_of_strings";
  if (!requested_fields.is_array()) throw TypeError(kind_error);
  for (const Json& item : requested_fields) {
    if (!item.is_string() || strip(text_of(item)).empty()) throw TypeError(kind_error);
  }
  if (requested_fields.size() > MAX_REQUESTED_FIELDS) throw ValueError("requested_fields_too_large");
  for (const Json& item : requested_fields) {
    if (cp_length(text_of(item)) > MAX_FIELD_TEXT_CHARS) throw ValueError("requested_fields_too_large");
  }

  RequestedFields result;
  // An empty request resolves to no explicit names and no unknowns, which keeps the guidance
  // status at ready.
  if (requested_fields.empty()) return result;

  // The normalised forms of each field are computed once and reused for every requested item.
  struct Forms {
    std::string name_exact;
    std::string name_folded;
    std::vector<std::string> labels_exact;
    std::vector<std::string> labels_folded;
  };
  std::vector<Forms> forms;
  forms.reserve(fields.size());
  for (const Json* row : fields) {
    Forms f;
    const Json name = member_or_null(*row, "field_name");
    f.name_exact = _normalize_case_sensitive(name);
    f.name_folded = _normalize(name);
    for (const Json& label : _field_labels(*row)) {
      f.labels_exact.push_back(_normalize_case_sensitive(label));
      f.labels_folded.push_back(_normalize(label));
    }
    forms.push_back(std::move(f));
  }

  std::set<std::string> handled;
  std::set<std::string> unknown_seen;
  for (const Json& item : requested_fields) {
    const std::string& text = text_of(item);
    // Deduplication works on the raw text, so "Amount" and "amount" are each resolved; when both
    // resolve to the same field, the name set merges them.
    if (!handled.insert(text).second) continue;
    const std::string exact = _normalize_case_sensitive(item);
    const std::string folded = _normalize(item);
    const auto in = [](const std::vector<std::string>& labels, const std::string& wanted) {
      return std::find(labels.begin(), labels.end(), wanted) != labels.end();
    };
    // The first tier with any hit decides. One hit resolves the field. Several hits stop the
    // search and leave the item unknown. For example, "Amount" finds nothing exact, but its folded
    // form matches fields named amount and AMOUNT, so it becomes unknown and the status turns to
    // clarify_required.
    const std::function<bool(const Forms&)> tiers[] = {
        [&](const Forms& f) { return f.name_exact == exact; },
        [&](const Forms& f) { return in(f.labels_exact, exact); },
        [&](const Forms& f) { return f.name_folded == folded; },
        [&](const Forms& f) { return in(f.labels_folded, folded); },
    };
    bool decided = false;
    for (const auto& tier : tiers) {
      std::vector<std::size_t> hits;
      for (std::size_t i = 0; i < forms.size(); ++i) {
        if (tier(forms[i])) hits.push_back(i);
      }
      if (hits.empty()) continue;
      if (hits.size() == 1) {
        const Json& name = require_member(*fields[hits[0]], "field_name");
        // Non-string names are stored in their text form.
        result.explicit_names.insert(name.is_string() ? text_of(name) : text_form(name));
        decided = true;
      }
      break;
    }
    if (!decided && unknown_seen.insert(text).second) result.unknown.push_back(text);
  }
  return result;
}

// Applies only to query_component datasets. It makes one dimension row per distinct, non-empty
// column_name of the select columns whose component_dataset_alias is this dataset, taken in column
// order.
Json _derived_component_fields(const Json& dataset, const RowList& select_columns) {
  Json rows = Json::array();
  if (!equals_text(find_member(dataset, "dataset_category"), "query_component")) return rows;
  const Json& alias = require_member(dataset, "dataset_alias");
  std::set<std::string> seen;
  for (const Json* column : select_columns) {
    const Json* component = find_member(*column, "component_dataset_alias");
    if (component == nullptr || *component != alias) continue;
    const Json* column_name = find_member(*column, "column_name");
    const std::string name = column_name == nullptr ? std::string() : text_form(*column_name);
    if (name.empty() || !seen.insert(name).second) continue;
    // The empty expressions and "0" flags make the row neither formula nor snapshot; a null
    // filter_config is not truthy, so it yields no default filter.
    Json row = object_with_room(11);
    row["dataset_alias"] = alias;
    row["dataset_name"] = require_member(dataset, "dataset_name");
    row["field_name"] = name;
    row["verbose_name"] = member_or_null(*column, "verbose_name");
    row["field_type"] = "dimension";
    row["summary_expression"] = "";
    row["detail_expression"] = "";
    row["snapshot_metric"] = "0";
    row["has_formula_config"] = "0";
    row["filter_config"] = nullptr;
    row["derived_from"] = DERIVED_FROM;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---------------------------------------------------------------- permission scope

Json _permission_scope(std::string_view dataset_alias, const RowList& datasets, const RowList& fields,
                       const RowList& select_columns, std::string_view query, const NameSet& explicit_names,
                       std::string_view output_mode, std::int64_t max_components) {
  // Columns of this dataset are matched only when their alias is a string equal to it. Duplicate
  // column names are rejected before any ranking.
  RowList columns;
  for (const Json* row : select_columns) {
    if (equals_text(&require_member(*row, "current_dataset_alias"), dataset_alias)) columns.push_back(row);
  }
  std::set<std::string> column_keys;
  for (const Json* column : columns) {
    if (!column_keys.insert(value_key(require_member(*column, "column_name"))).second) {
      throw ValueError("duplicate_dataset_select_column");
    }
  }
  std::set<std::string> authorised;
  // Every alias in the dataset list counts as authorised; a column whose component is not among
  // them is blocked.
  for (const Json* row : datasets) authorised.insert(value_key(require_member(*row, "dataset_alias")));
  std::set<std::string> dataset_field_names;
  for (const Json* row : fields) {
    if (equals_text(&require_member(*row, "dataset_alias"), dataset_alias)) {
      dataset_field_names.insert(value_key(require_member(*row, "field_name")));
    }
  }
  const std::string normalized_query = _normalize_text(query);
  const TokenSet query_tokens = _tokens_text(normalized_query);

  struct Ranked {
    int score;
    std::size_t position;
    const Json* column;
    bool available;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Json& column = *columns[i];
    const Json& name = require_member(column, "column_name");
    const bool available =
        authorised.count(value_key(require_member(column, "component_dataset_alias"))) != 0;
    int score = 0;
    // An explicitly requested column, or dept_name when the raw query names a department, is
    // pinned at 1000. Any other column is scored like a field through a two-member probe.
    if (name.is_string() && explicit_names.count(text_of(name)) != 0) {
      score = 1000;
    } else if (equals_text(&name, "dept_name") && DEPARTMENT_VALUE_RE().contains(query)) {
      score = 1000;
    } else {
      Json probe = object_with_room(2);
      probe["field_name"] = name;
      probe["verbose_name"] = member_or_null(column, "verbose_name");
      score = _field_score(probe, normalized_query, query_tokens);
    }
    ranked.push_back({score, i, &column, available});
  }
  // The stable sort keeps select-column order among columns with equal scores.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  if (output_mode == CONTRACT_MODE) {
    // In contract mode, zero-score columns are dropped unless they are blocked, so blocked columns
    // stay listed until the cap applies.
    std::erase_if(ranked, [](const Ranked& r) { return !(r.score > 0 || !r.available); });
  }
  // max_components is already at least 1 from limit_value; the cap applies after the contract
  // filter.
  if (static_cast<std::int64_t>(ranked.size()) > std::max<std::int64_t>(max_components, 0)) {
    ranked.resize(static_cast<std::size_t>(std::max<std::int64_t>(max_components, 0)));
  }

  // A later dataset with the same alias key overwrites the earlier one's table_id.
  std::map<std::string, Json> table_ids;
  for (const Json* row : datasets) {
    table_ids[value_key(require_member(*row, "dataset_alias"))] = member_or_null(*row, "table_id");
  }
  Json filter_fields = Json::array();
  for (const Ranked& r : ranked) {
    const Json& column = *r.column;
    Json entry = object_with_room(7);
    entry["field_name"] = require_member(column, "column_name");
    entry["verbose_name"] = member_or_null(column, "verbose_name");
    entry["component_status"] = r.available ? "component_available" : "blocked_missing_authorized_component";
    if (r.available) {
      const Json& component = require_member(column, "component_dataset_alias");
      entry["component_dataset_alias"] = component;
      // An available column's component came from the dataset list, so the entry built above is
      // always found here.
      entry["component_table_id"] = table_ids[value_key(component)];
    }
    // Full mode adds two flags. field_in_dataset_fields checks the column name against this
    // dataset's field rows, which may be the derived ones.
    if (output_mode == FULL_MODE) {
      entry["field_in_dataset_fields"] =
          dataset_field_names.count(value_key(require_member(column, "column_name"))) != 0;
      entry["explicit_filter_allowed"] = r.available;
    }
    filter_fields.push_back(std::move(entry));
  }
  Json blocked = Json::array();
  std::set<std::string> blocked_seen;
  // Built from all columns, in order and deduplicated, independent of ranking, so a blocked name
  // still appears here after being cut from filter_fields.
  for (const Json* column : columns) {
    if (authorised.count(value_key(require_member(*column, "component_dataset_alias"))) != 0) continue;
    const Json& name = require_member(*column, "column_name");
    if (blocked_seen.insert(value_key(name)).second) blocked.push_back(name);
  }

  Json scope = object_with_room(8);
  scope["default_scope"] = "current_authenticated_account";
  scope["client_may_expand_scope"] = false;
  scope["default_filter_invention_allowed"] = false;
  scope["explicit_filter_requires_component_validation"] = true;
  const std::size_t listed = filter_fields.size();
  scope["filter_fields"] = std::move(filter_fields);
  // Counts every column, not only the listed ones. In contract mode, five columns of which two
  // score give a listed count of 2 against a total of 5, so components_truncated is true even
  // without the cap.
  scope["filter_field_count"] = columns.size();
  scope["components_truncated"] = listed < columns.size();
  scope["blocked_filter_fields"] = std::move(blocked);
  return scope;
}

// ---------------------------------------------------------------- default filters

Json _entry(const Json& row, const Json& source_alias) {
  // filter_config must be a map; only the six listed keys that it actually holds are copied.
  const Json& config = require_member(row, "filter_config");
  if (!config.is_object()) throw TypeError("filter_config_must_be_map");
  Json compact = object_with_room(6);
  for (const char* key : {"type", "operator", "filter_type", "enum_value", "value", "filter_agg"}) {
    if (const Json* value = find_member(config, key); value != nullptr) compact[key] = *value;
  }
  Json entry = object_with_room(5);
  entry["field_name"] = require_member(row, "field_name");
  entry["verbose_name"] = member_or(row, "verbose_name", "");
  entry["field_type"] = member_or(row, "field_type", "dimension");
  entry["source_dataset_alias"] = source_alias;
  entry["filter_config"] = std::move(compact);
  return entry;
}

// Yields the dataset's own filter fields first, in field order, then component fields reached
// through this dataset's select columns. A component field appears once for each select column
// that points at it.
Json _default_filters(std::string_view dataset_alias, const RowList& fields, const RowList& select_columns) {
  const auto enabled = [](const Json& row) { return truthy(member_or_null(row, "filter_config")); };
  const Json own_alias = std::string(dataset_alias);
  Json result = Json::array();
  for (const Json* row : fields) {
    if (equals_text(find_member(*row, "dataset_alias"), dataset_alias) && enabled(*row)) {
      result.push_back(_entry(*row, own_alias));
    }
  }
  std::map<std::pair<std::string, std::string>, const Json*> index;
  for (const Json* row : fields) {
    // When two rows share a component alias and field name, the later row overwrites the earlier
    // one in the index.
    if (!enabled(*row) || equals_text(find_member(*row, "dataset_alias"), dataset_alias)) continue;
    index[{value_key(member_or_null(*row, "dataset_alias")), value_key(member_or_null(*row, "field_name"))}] =
        row;
  }
  for (const Json* column : select_columns) {
    if (!equals_text(&require_member(*column, "current_dataset_alias"), dataset_alias)) continue;
    const Json& component = require_member(*column, "component_dataset_alias");
    const Json& name = require_member(*column, "column_name");
    const auto hit = index.find({value_key(component), value_key(name)});
    if (hit != index.end()) result.push_back(_entry(*hit->second, component));
  }
  return result;
}

// ---------------------------------------------------------------- field selection

Json _compact_field(const Json& field, std::string_view selection_source, std::string_view output_mode) {
  // Formula wins over snapshot when choosing aggregation_policy. Full mode adds field_type, which
  // must then be present, and the expressions for formulas only.
  const bool formula = _is_formula(field);
  const bool snapshot = _is_snapshot(field);
  Json record = object_with_room(9);
  record["field_name"] = require_member(field, "field_name");
  record["verbose_name"] = member_or(field, "verbose_name", "");
  record["selection_source"] = selection_source;
  record["is_formula"] = formula;
  record["is_snapshot"] = snapshot;
  record["aggregation_policy"] = formula    ? FORMULA_RULE
                                 : snapshot ? SNAPSHOT_RULE
                                            : DEFAULT_AGGREGATION_POLICY;
  if (output_mode == FULL_MODE) {
    record["field_type"] = require_member(field, "field_type");
    if (formula) {
      record["summary_expression"] = member_or(field, "summary_expression", "");
      record["detail_expression"] = member_or(field, "detail_expression", "");
    }
  }
  return record;
}

// Scores: 1000 for explicit names, 950 for canonical fields that host::requested_canonical_fields
// finds in the query, otherwise _field_score. explicit_names is shared by the dimension and metric
// calls, but only rows in this list are counted.
Json _select_fields(const RowList& fields, std::string_view query, std::int64_t limit,
                    const NameSet& explicit_names, std::string_view output_mode) {
  const std::string normalized_query = _normalize_text(query);
  const TokenSet query_tokens = _tokens_text(normalized_query);
  const std::set<std::string> semantic_fields = host::requested_canonical_fields(normalized_query);
  // Every row is ranked by its name, so a row without one fails even when it would not be chosen.
  const auto name_in = [](const Json& row, const std::set<std::string>& names) {
    const Json& name = require_member(row, "field_name");
    return name.is_string() && names.count(text_of(name)) != 0;
  };

  struct Ranked {
    int score;
    std::size_t position;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(fields.size());
  std::int64_t explicit_count = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Json& row = *fields[i];
    int score = 0;
    if (name_in(row, explicit_names)) {
      score = 1000;
      ++explicit_count;
    } else if (name_in(row, semantic_fields)) {
      score = 950;
    } else {
      score = _field_score(row, normalized_query, query_tokens);
    }
    ranked.push_back({score, i});
  }
  // Without explicit names the cap is simply limit. With them it is max(explicit_count, min(limit,
  // 3)). For example, limit 20 with one explicit hit gives 3, and limit 2 with five explicit hits
  // gives 5, so every explicit row fits.
  const std::int64_t effective = explicit_names.empty()
                                     ? std::max<std::int64_t>(limit, explicit_count)
                                     : std::max(explicit_count, std::min<std::int64_t>(limit, 3));
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(effective, 0));

  std::vector<Ranked> chosen;
  for (const Ranked& r : ranked) {
    if (r.score > 0) chosen.push_back(r);
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  // Rows with positive scores are cut to the cap; rows cut here are not taken, but the fill loop
  // below stops at once because the cap is already reached.
  if (chosen.size() > cap) chosen.resize(cap);
  std::vector<bool> taken(fields.size(), false);
  for (const Ranked& r : chosen) taken[r.position] = true;
  // Unscored rows fill any room left, in list order. For example, cap 3 with one scoring row adds
  // the first two other rows, labelled fallback.
  for (const Ranked& r : ranked) {
    if (chosen.size() >= cap) break;
    if (!taken[r.position]) chosen.push_back(r);
  }

  Json records = Json::array();
  for (const Ranked& r : chosen) {
    const Json& row = *fields[r.position];
    std::string_view source = "fallback";
    // The source is recomputed from the row's name, mirroring the scoring order, so any other
    // positive score reads as query.
    if (name_in(row, explicit_names)) {
      source = "explicit";
    } else if (name_in(row, semantic_fields)) {
      source = "semantic_alias";
    } else if (r.score > 0) {
      source = "query";
    }
    records.push_back(_compact_field(row, source, output_mode));
  }
  return records;
}

// ---------------------------------------------------------------- output

void _validate_output_size(const Json& result, std::string_view output_mode) {
  // Measures the compact JSON against the cap for the mode and throws rather than trimming the
  // result.
  const std::size_t limit = output_mode == CONTRACT_MODE ? MAX_CONTRACT_BYTES : MAX_FULL_BYTES;
  if (compact_json_size(result) > limit) throw ValueError("tablecoach_output_too_large");
}

}  // namespace detail

using namespace detail;

// Options are checked in order (query kind, query length, mode, then the three limits), all before
// the adapter is first called.
Json build_guidance(const host::MetadataAdapter& adapter, std::string_view dataset_alias,
                    const BuildGuidanceOptions& options) {
  const Json& query_value = options.query;
  if (!query_value.is_string()) throw TypeError("query_must_be_string");
  const std::string& query = query_value.get_ref<const std::string&>();
  if (cp_length(query) > MAX_QUERY_CHARS) throw ValueError("query_too_long");
  const std::string& output_mode = options.output_mode;
  if (output_mode != "contract" && output_mode != "full") throw ValueError("unsupported_output_mode");
  const std::int64_t max_dimensions = limit_value(options.max_dimensions);
  const std::int64_t max_metrics = limit_value(options.max_metrics);
  const std::int64_t max_components = limit_value(options.max_components);

  // A lookup holding dataset_alias alone, which is the only form _find_dataset accepts.
  Json lookup = Json::object();
  lookup["dataset_alias"] = dataset_alias;
  const TargetMetadata target = _load_target_metadata(adapter, lookup);
  const Json& dataset = *target.dataset;
  const Json& alias_value = require_member(dataset, "dataset_alias");
  if (!alias_value.is_string()) throw TypeError("dataset_alias_must_be_string");
  const std::string alias = alias_value.get<std::string>();

  Json derived;  // owns the derived rows while `fields` points at them
  // The fallback scans every select column, not just this dataset's, because derived rows come
  // from columns that name it as their component.
  RowList fields = target.fields;
  if (fields.empty()) {
    derived = _derived_component_fields(dataset, target.all_select_columns);
    fields = rows_of(derived);
  }
  Json advisory = Json::object();
  // The derived rows carry this dataset's alias and name, so this filter keeps them.
  const RowList dataset_fields = _validated_dataset_fields(fields, dataset, &advisory);
  const RequestedFields requested = _resolve_requested_fields(dataset_fields, options.requested_fields);

  RowList dimensions;
  RowList metrics;
  // Rows of any other type stay available to _resolve_requested_fields but are never offered as
  // dimensions or metrics.
  for (const Json* row : dataset_fields) {
    const Json* type = find_member(*row, "field_type");
    if (equals_text(type, "dimension")) {
      dimensions.push_back(row);
    } else if (equals_text(type, "metric")) {
      metrics.push_back(row);
    }
  }
  Json selected_dimensions =
      _select_fields(dimensions, query, max_dimensions, requested.explicit_names, output_mode);
  Json selected_metrics = _select_fields(metrics, query, max_metrics, requested.explicit_names, output_mode);

  // An absent or null category reads as empty text, which leaves the status at ready.
  const Json category = member_or_empty_text(dataset, "dataset_category");
  // Unknown requested fields take precedence over the query_component status.
  std::string_view status = "ready";
  if (!requested.unknown.empty()) {
    status = "clarify_required";
  } else if (category == "query_component") {
    status = "permission_enum_only";
  }

  Json result = object_with_room(10);
  result["contract"] = CONTRACT;
  result["guidance_status"] = status;
  result["query_execution_allowed"] = false;
  result["metadata_fingerprint"] = target.fingerprint;

  Json dataset_record = object_with_room(5);
  dataset_record["dataset_alias"] = alias;
  dataset_record["dataset_name"] = member_or_empty_text(dataset, "dataset_name");
  dataset_record["display_name_zh"] = member_or_empty_text(dataset, "description");
  dataset_record["table_id"] = member_or_empty_text(dataset, "table_id");
  dataset_record["dataset_category"] = category;
  result["dataset"] = std::move(dataset_record);

  // Counted over all metrics, not only the selected ones.
  std::size_t formula_count = 0;
  std::size_t snapshot_count = 0;
  for (const Json* row : metrics) {
    formula_count += _is_formula(*row) ? 1 : 0;
    snapshot_count += _is_snapshot(*row) ? 1 : 0;
  }
  Json date_fields = Json::array();
  for (const Json* row : dimensions) {
    // At most five date fields, the first five in dimension order.
    if (date_fields.size() == 5) break;
    if (!_is_date_field(*row)) continue;
    Json date_field = object_with_room(2);
    date_field["field_name"] = require_member(*row, "field_name");
    date_field["verbose_name"] = member_or_empty_text(*row, "verbose_name");
    date_fields.push_back(std::move(date_field));
  }
  Json unknown = Json::array();
  for (const std::string& name : requested.unknown) unknown.push_back(name);
  // Selection never yields more rows than its list holds, so a shorter result means rows were left
  // out.
  const bool truncated =
      selected_dimensions.size() < dimensions.size() || selected_metrics.size() < metrics.size();

  Json guidance = object_with_room(13);
  guidance["output_mode"] = output_mode;
  guidance["dimensions"] = std::move(selected_dimensions);
  guidance["metrics"] = std::move(selected_metrics);
  guidance["dimension_count"] = dimensions.size();
  guidance["metric_count"] = metrics.size();
  guidance["formula_field_count"] = formula_count;
  guidance["snapshot_field_count"] = snapshot_count;
  guidance["formula_rule"] = FORMULA_RULE;
  guidance["snapshot_rule"] = SNAPSHOT_RULE;
  guidance["unknown_requested_fields"] = std::move(unknown);
  guidance["duplicate_fields_deduped_count"] = member_or(advisory, "duplicate_fields_deduped_count", 0);
  guidance["date_fields"] = std::move(date_fields);
  guidance["truncated"] = truncated;
  result["field_guidance"] = std::move(guidance);

  // Receives `fields`, the derived rows when used, for the full-mode field check; default filters
  // below read all field rows.
  result["permission_scope"] = _permission_scope(alias, target.datasets, fields, target.select_columns, query,
                                                 requested.explicit_names, output_mode, max_components);
  result["default_filters"] = _default_filters(alias, target.all_fields, target.select_columns);
  // Lists "fields" exactly when some requested fields stayed unresolved.
  result["missing_information"] = requested.unknown.empty() ? Json::array() : Json::array({"fields"});
  // Each status maps to one next action, so adding a status requires adding a branch here as well.
  result["next_action"] = status == "clarify_required"       ? "clarify_fields"
                          : status == "permission_enum_only" ? "permission_enum_lookup_only"
                                                             : "validate_filters_then_construct_query";

  // The size check runs last, on the finished result, so an oversized result is never returned.
  _validate_output_size(result, output_mode);
  return result;
}

}  // namespace tessaro::tablecoach
