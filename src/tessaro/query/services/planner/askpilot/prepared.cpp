// What selection derives from the cards and the rules alone, and the cache that lets every
// request over the same cards and rules share it.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askpilot/askpilot.h"
#include "tessaro/query/services/planner/askpilot/askpilot_internal.h"
#include "tessaro/query/services/planner/metadata_adapter.h"
#include "tessaro/query/services/planner/scoped_metadata_index.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::askpilot::detail {
namespace {

Profiles profiles_of(Json validated_cards, const host::PreparedRules& rules) {
  Profiles profiles;
  profiles.reserve(validated_cards.size());
  for (Json& card : validated_cards) profiles.push_back(host::profile_card(std::move(card), rules));
  return profiles;
}

// ---- Content keys
// Every value in one self-delimiting form: a kind tag, then lengths before texts and counts
// before members. Two values have the same key exactly when they are the same value of the
// same kinds, key order and bytes included (1 and 1.0, 0.0 and -0.0 differ; text that is not
// UTF-8 is taken as it is). Numbers are in the machine's byte order: keys are only compared
// within the process.
//
// One walk either writes the key (KeyWriter) or compares the value with a stored key as it
// goes (KeyMatcher), so that a request over an account already prepared copies nothing.

struct Uncacheable {};

class KeyWriter {
 public:
  explicit KeyWriter(std::string& out) : out_(out) {}
  bool put(const void* bytes, std::size_t size) {
    out_.append(static_cast<const char*>(bytes), size);
    return true;
  }
  // A value no JSON text can hold (binary, discarded) has no key.
  [[noreturn]] bool opaque() { throw Uncacheable{}; }

 private:
  std::string& out_;
};

class KeyMatcher {
 public:
  explicit KeyMatcher(std::string_view key) : key_(key) {}
  bool put(const void* bytes, std::size_t size) {
    if (key_.size() - position_ < size || std::memcmp(key_.data() + position_, bytes, size) != 0)
      return false;
    position_ += size;
    return true;
  }
  bool opaque() { return false; }
  bool complete() const { return position_ == key_.size(); }

 private:
  std::string_view key_;
  std::size_t position_ = 0;
};

template <class Sink>
bool put_tag(Sink& sink, char tag) {
  return sink.put(&tag, 1);
}

template <class Sink>
bool put_number(Sink& sink, std::uint64_t number) {
  return sink.put(&number, sizeof number);
}

template <class Sink>
bool put_text(Sink& sink, const std::string& text) {
  return put_number(sink, text.size()) && sink.put(text.data(), text.size());
}

// False as soon as the sink refuses. Recursive: only called on values within the depth bound.
template <class Sink>
bool put_value(Sink& sink, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return put_tag(sink, 'n');
    case Json::value_t::boolean:
      return put_tag(sink, value.get<bool>() ? 't' : 'f');
    case Json::value_t::number_integer:
      return put_tag(sink, 'i') && put_number(sink, static_cast<std::uint64_t>(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return put_tag(sink, 'u') && put_number(sink, value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return put_tag(sink, 'd') && put_number(sink, std::bit_cast<std::uint64_t>(value.get<double>()));
    case Json::value_t::string:
      return put_tag(sink, 's') && put_text(sink, value.get_ref<const std::string&>());
    case Json::value_t::array:
      if (!put_tag(sink, 'a') || !put_number(sink, value.size())) return false;
      for (const Json& item : value) {
        if (!put_value(sink, item)) return false;
      }
      return true;
    case Json::value_t::object:
      if (!put_tag(sink, 'o') || !put_number(sink, value.size())) return false;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!put_text(sink, it.key()) || !put_value(sink, it.value())) return false;
      }
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return sink.opaque();
}

// True when the values, walked in turn, give exactly `key`.
bool matches_key(std::string_view key, std::initializer_list<const Json*> values) {
  KeyMatcher matcher(key);
  for (const Json* value : values) {
    if (!put_value(matcher, *value)) return false;
  }
  return matcher.complete();
}

bool write_key(std::initializer_list<const Json*> values, std::string& key) {
  key.clear();
  KeyWriter writer(key);
  try {
    for (const Json* value : values) put_value(writer, *value);
  } catch (const Uncacheable&) {
    return false;
  }
  return true;
}

// ---- The caches

// The few most recently used results of one preparation, found again by the content of its
// inputs. An account's cards and the shipped rules stay the same across its requests, so one
// entry per account in use serves; more would only hold memory. The keys together stay within
// a budget (an account of 1 500 datasets takes about 2 MiB), so that huge inputs passed once
// are not kept; inputs whose key alone is over it are prepared for their call only.
constexpr std::size_t CACHE_ENTRIES = 8;
constexpr std::size_t CACHE_KEY_BYTES = 32u << 20;

template <class Value>
class ContentCache {
 public:
  // The value kept for these inputs, or null. Compared outside the lock: the entries are
  // immutable and shared.
  std::shared_ptr<const Value> find(std::initializer_list<const Json*> inputs) {
    for (const EntryPointer& entry : entries()) {
      if (matches_key(entry->key, inputs)) {
        move_to_front(entry);
        return entry->value;
      }
    }
    return nullptr;
  }

  void remember(std::initializer_list<const Json*> inputs, std::shared_ptr<const Value> value) {
    std::string key;
    if (!write_key(inputs, key) || key.size() > CACHE_KEY_BYTES) return;
    auto entry = std::make_shared<const Entry>(Entry{std::move(key), std::move(value)});
    std::vector<EntryPointer> evicted;  // released after the lock: the last holder frees whole accounts
    const std::lock_guard lock(mutex_);
    // Another thread may have prepared the same content meanwhile.
    if (std::any_of(entries_.begin(), entries_.end(),
                    [&](const EntryPointer& held) { return held->key == entry->key; })) {
      return;
    }
    std::size_t bytes = entry->key.size();
    for (const EntryPointer& held : entries_) bytes += held->key.size();
    while (!entries_.empty() && (entries_.size() == CACHE_ENTRIES || bytes > CACHE_KEY_BYTES)) {
      bytes -= entries_.back()->key.size();
      evicted.push_back(std::move(entries_.back()));
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), std::move(entry));
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Value> value;
  };
  using EntryPointer = std::shared_ptr<const Entry>;

  std::vector<EntryPointer> entries() {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

  void move_to_front(const EntryPointer& entry) {
    const std::lock_guard lock(mutex_);
    const auto it = std::find(entries_.begin(), entries_.end(), entry);
    if (it != entries_.end()) std::rotate(entries_.begin(), it, it + 1);
  }

  std::mutex mutex_;
  std::vector<EntryPointer> entries_;  // most recently used first
};

ContentCache<PreparedSelection>& selection_cache() {
  static ContentCache<PreparedSelection> cache;
  return cache;
}

ContentCache<Json>& cards_cache() {
  static ContentCache<Json> cache;
  return cache;
}

}  // namespace

bool _content_key(const Json& cards, const Json& rules, std::string& key) {
  // Cards first: those of two accounts differ from their first alias on, while the rules are
  // usually the shipped ones.
  return write_key({&cards, &rules}, key);
}

struct ProfileFacts::Lazy {
  std::once_flag texts_once;
  std::string own_text;
  std::string field_text;
  std::once_flag lines_once;
  std::string field_lines;
  // One state per domain of the rules: 0 not yet known, 1 not shown, 2 shown.
  std::unique_ptr<std::atomic<std::uint8_t>[]> shown;
};

ProfileFacts _profile_facts(const CardProfile& profile, const host::PreparedRules& rules) {
  const Json& card = profile.card;
  ProfileFacts facts;
  facts.alias = _folded_identifier(require_member(card, "dataset_alias").get_ref<const std::string&>());
  facts.name = _folded_identifier(require_member(card, "dataset_name").get_ref<const std::string&>());
  facts.description = _normalize(member_or_null(card, "description"));
  facts.is_normal = require_member(card, "dataset_category") == "normal";
  facts.is_default_dataset = _is_default_dataset_profile(profile);
  facts.profile = &profile;
  facts.rules = &rules;
  facts.lazy = std::make_shared<ProfileFacts::Lazy>();
  facts.lazy->shown = std::make_unique<std::atomic<std::uint8_t>[]>(rules.domain_terms.size());
  return facts;
}

namespace {

void fill_texts(const ProfileFacts& facts) {
  std::call_once(facts.lazy->texts_once, [&] {
    facts.lazy->own_text = _normalize(facts.profile->text);
    facts.lazy->field_text = _field_text(facts.profile->card);
  });
}

}  // namespace

const std::string& ProfileFacts::own_text() const {
  fill_texts(*this);
  return lazy->own_text;
}

const std::string& ProfileFacts::field_text() const {
  fill_texts(*this);
  return lazy->field_text;
}

bool ProfileFacts::shows_domain(std::string_view domain) const {
  const auto& names = rules->domain_terms;
  const auto at =
      std::find_if(names.begin(), names.end(), [&](const auto& entry) { return entry.name == domain; });
  if (at == names.end()) return false;
  std::atomic<std::uint8_t>& state = lazy->shown[static_cast<std::size_t>(at - names.begin())];
  if (const std::uint8_t known = state.load(std::memory_order_relaxed); known != 0) return known == 2;
  std::call_once(lazy->lines_once, [&] { lazy->field_lines = _field_lines(profile->card); });
  // The rule terms as the prepared rules hold them: normalised once, empty ones left out;
  // terms before description patterns.
  const std::string& lines = lazy->field_lines;
  const auto found = [&](const std::vector<std::string>& terms) {
    return std::any_of(terms.begin(), terms.end(), [&](const std::string& term) {
      return term.find('\n') == std::string::npos && lines.find(term) != std::string::npos;
    });
  };
  bool result = found(at->terms);
  for (const auto& patterns : rules->domain_patterns) {
    if (!result && patterns.name == domain) result = found(patterns.terms);
  }
  state.store(result ? 2 : 1, std::memory_order_relaxed);
  return result;
}

PreparedSelection::PreparedSelection(const Json& cards, const Json& rules_document)
    : rules(_validate_rules(rules_document)),
      prepared(rules),
      profiles(profiles_of(_validate_cards(cards), prepared)) {
  facts.reserve(profiles.size());
  for (const CardProfile& profile : profiles) {
    facts.push_back(_profile_facts(profile, prepared));
    authorized_aliases.insert(
        casefold(require_member(profile.card, "dataset_alias").get_ref<const std::string&>()));
    authorized_names.insert(
        casefold(require_member(profile.card, "dataset_name").get_ref<const std::string&>()));
  }
}

std::shared_ptr<const PreparedSelection> _prepared_selection(const Json& cards, const Json& rules) {
  if (auto held = selection_cache().find({&cards, &rules})) return held;
  // Prepared outside the lock too, so that other accounts are not held up; cards or rules
  // that fail validation raise here and leave nothing behind.
  auto selection = std::make_shared<const PreparedSelection>(cards, rules);
  selection_cache().remember({&cards, &rules}, selection);
  return selection;
}

std::shared_ptr<const Json> _authorized_cards(const host::MetadataAdapter& adapter) {
  // The index is made from these three lists alone, and an adapter's rows stay the same
  // while it lives: their content finds the cards of an account read before.
  const Json& datasets = adapter.datasets_rows();
  const Json& fields = adapter.fields_rows();
  const Json& columns = adapter.select_columns_rows();
  if (auto held = cards_cache().find({&datasets, &fields, &columns})) return held;
  // Rows that fail raise here and leave nothing behind.
  auto cards = std::make_shared<const Json>(_validate_cards(host::build_cards(adapter)));
  cards_cache().remember({&datasets, &fields, &columns}, cards);
  return cards;
}

}  // namespace tessaro::askpilot::detail
