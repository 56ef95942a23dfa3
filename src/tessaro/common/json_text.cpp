#include "tessaro/common/json.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"
#include "tessaro/common/value.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tessaro {
namespace {

// Either appends to a text or only counts the bytes it would append.
class Sink {
 public:
  explicit Sink(std::string* out) : out_(out) {}
  void put(std::string_view s) {
    if (out_) out_->append(s);
    size_ += s.size();
  }
  void put(char c) {
    if (out_) out_->push_back(c);
    ++size_;
  }
  std::size_t size() const { return size_; }

 private:
  std::string* out_;
  std::size_t size_ = 0;
};

class Writer {
 public:
  Writer(Sink& sink, JsonForm form) : sink_(sink), form_(form) {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
        sink_.put("null");
        break;
      case Json::value_t::boolean:
        sink_.put(v.get<bool>() ? "true" : "false");
        break;
      case Json::value_t::number_integer: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
        sink_.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
        break;
      }
      case Json::value_t::number_unsigned: {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
        sink_.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
        break;
      }
      case Json::value_t::number_float:
        number(v.get<double>());
        break;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        array(v, depth);
        break;
      case Json::value_t::object:
        object(v, depth);
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw TypeError("json_value_not_serializable");
    }
  }

 private:
  void number(double d) {
    if (std::isnan(d) || std::isinf(d)) {
      if (form_ == JsonForm::sorted_compact) {
        throw ValueError("Out of range float values are not JSON compliant");
      }
      sink_.put(std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity"));
      return;
    }
    sink_.put(float_repr(d));
  }

  void string(const std::string& s) {
    if (!is_valid_utf8(s)) throw ValueError("invalid_utf8");
    sink_.put('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      const char* esc = nullptr;
      char ubuf[7];
      if (c == '"') {
        esc = "\\\"";
      } else if (c == '\\') {
        esc = "\\\\";
      } else if (c == '\n') {
        esc = "\\n";
      } else if (c == '\r') {
        esc = "\\r";
      } else if (c == '\t') {
        esc = "\\t";
      } else if (c == '\b') {
        esc = "\\b";
      } else if (c == '\f') {
        esc = "\\f";
      } else if (c < 0x20) {
        static constexpr char hex[] = "0123456789abcdef";
        ubuf[0] = '\\';
        ubuf[1] = 'u';
        ubuf[2] = '0';
        ubuf[3] = '0';
        ubuf[4] = hex[c >> 4];
        ubuf[5] = hex[c & 0xF];
        ubuf[6] = '\0';
        esc = ubuf;
      }
      if (esc) {
        sink_.put(std::string_view(s).substr(i - run, run));
        run = 0;
        sink_.put(std::string_view(esc));
      } else {
        ++run;
      }
    }
    sink_.put(std::string_view(s).substr(s.size() - run, run));
    sink_.put('"');
  }

  void newline(int depth) {
    sink_.put('\n');
    for (int i = 0; i < depth; ++i) sink_.put(' ');
  }

  void separator(int depth) {
    switch (form_) {
      case JsonForm::spaced:
        sink_.put(", ");
        break;
      case JsonForm::indented:
        sink_.put(',');
        newline(depth);
        break;
      default:
        sink_.put(',');
    }
  }

  void key_separator() {
    sink_.put(form_ == JsonForm::compact || form_ == JsonForm::sorted_compact ? ":" : ": ");
  }

  void array(const Json& v, int depth) {
    if (v.empty()) {
      sink_.put("[]");
      return;
    }
    sink_.put('[');
    if (form_ == JsonForm::indented) newline(depth + 1);
    bool first = true;
    for (const auto& item : v) {
      if (!first) separator(depth + 1);
      first = false;
      value(item, depth + 1);
    }
    if (form_ == JsonForm::indented) newline(depth);
    sink_.put(']');
  }

  void member(const std::string& key, const Json& item, int depth) {
    string(key);
    key_separator();
    value(item, depth);
  }

  void object(const Json& v, int depth) {
    if (v.empty()) {
      sink_.put("{}");
      return;
    }
    sink_.put('{');
    if (form_ == JsonForm::indented) newline(depth + 1);
    if (form_ == JsonForm::sorted_compact) {
      std::vector<Json::const_iterator> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.key() < b.key(); });
      bool first = true;
      for (const auto& it : members) {
        if (!first) separator(depth + 1);
        first = false;
        member(it.key(), it.value(), depth + 1);
      }
    } else {
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) separator(depth + 1);
        first = false;
        member(it.key(), it.value(), depth + 1);
      }
    }
    if (form_ == JsonForm::indented) newline(depth);
    sink_.put('}');
  }

  Sink& sink_;
  JsonForm form_;
};

}  // namespace

std::string write_json(const Json& value, JsonForm form) {
  std::string out;
  Sink sink(&out);
  Writer(sink, form).value(value, 0);
  return out;
}

std::size_t compact_json_size(const Json& value) {
  Sink sink(nullptr);
  Writer(sink, JsonForm::compact).value(value, 0);
  return sink.size();
}

std::size_t json_nesting_depth(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return 0;
  // One entry per open list or record: where its members start and end.
  struct Level {
    Json::const_iterator next;
    Json::const_iterator end;
  };
  std::vector<Level> open{{value.cbegin(), value.cend()}};
  std::size_t deepest = 1;
  while (!open.empty()) {
    Level& level = open.back();
    if (level.next == level.end) {
      open.pop_back();
      continue;
    }
    const Json& item = *level.next;
    ++level.next;
    if (!item.is_structured()) continue;
    deepest = std::max(deepest, open.size() + 1);
    if (deepest > limit) return limit + 1;
    open.push_back({item.cbegin(), item.cend()});
  }
  return deepest;
}

void require_json_depth(const Json& value, std::string_view argument) {
  if (json_nesting_depth(value) > MAX_JSON_DEPTH) {
    throw ValueError(std::string(argument) + "_too_deep");
  }
}

namespace {

// Whether the lists and records of a JSON text open more than `limit` levels deep. Checked
// before parsing, so that no deep value is ever built, copied or walked.
bool text_nests_deeper_than(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Builds the value of a JSON text from the reader's events, as the library's own builder does
// but with each object's keys found through a hash table once the object has more than a
// few: the library looks every key up among the members before it, which makes reading one
// object quadratic in its keys (a 430 KB object of 40 000 keys took seconds). A repeated key
// keeps its first place and takes its last value, as with the library's builder.
class ValueBuilder {
 public:
  explicit ValueBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // Numbers out of a double's range ("1e999") come here too, as out_of_range.
    throw ValueError(std::string("invalid_json: ") + error.what());
  }

 private:
  // The members of an object as the list they are kept in (the map's own operator[] takes
  // keys, and its insertion searches the members first).
  using Members = Json::object_t::Container;
  // Objects with this many members or fewer are searched member by member.
  static constexpr std::size_t SEARCHED_UP_TO = 8;

  struct Open {
    Json* value;
    // Open addressing over the members, once there are more than SEARCHED_UP_TO: each slot
    // holds a member's position + 1, or 0 when free; at most half the slots are taken.
    std::vector<std::size_t> slots = {};
  };

  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // The position of the member named `key_`, or the free slot where it would go.
  static std::pair<std::optional<std::size_t>, std::size_t> find(const Open& parent, const Members& members,
                                                                 std::string_view key) {
    if (parent.slots.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return {i, 0};
      }
      return {std::nullopt, 0};
    }
    const std::size_t mask = parent.slots.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      const std::size_t taken = parent.slots[slot];
      if (taken == 0) return {std::nullopt, slot};
      if (members[taken - 1].first == key) return {taken - 1, slot};
    }
  }

  static void reindex(Open& parent, const Members& members) {
    parent.slots.assign(std::max<std::size_t>(32, std::bit_ceil(members.size() * 2 + 1)), 0);
    const std::size_t mask = parent.slots.size() - 1;
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::size_t slot = hash(members[i].first) & mask;
      while (parent.slots[slot] != 0) slot = (slot + 1) & mask;
      parent.slots[slot] = i + 1;
    }
  }

  // Places `value` where the text has it and returns where it now lives.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      auto& items = parent.value->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = static_cast<Members&>(parent.value->get_ref<Json::object_t&>());
    const auto [at, slot] = find(parent, members, key_);
    if (at) {
      members[*at].second = std::move(value);
      return &members[*at].second;
    }
    // The key is new, so it is appended without the map's own search.
    members.emplace_back(std::move(key_), std::move(value));
    if (!parent.slots.empty() && members.size() * 2 <= parent.slots.size()) {
      parent.slots[slot] = members.size();
    } else if (members.size() > SEARCHED_UP_TO) {
      reindex(parent, members);
    }
    return &members.back().second;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  // A list or record stays where it was placed while it is open: nothing is added to its
  // parent until it closes.
  bool open(Json&& value) {
    open_.push_back(Open{place(std::move(value))});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Open> open_;
  std::string key_;
};

constexpr std::string_view NON_FINITE_WORDS[] = {"-Infinity", "Infinity", "NaN"};

// The string that stands for a bare non-finite word while the text goes through the strict
// reader: an escaped NUL (the only way JSON carries one) and a tag the text does not hold.
// The tags the text holds are gathered in one pass, so that a text full of them cannot make
// the choice quadratic.
std::string non_finite_mark(std::string_view text) {
  constexpr std::string_view prefix = "\\u0000tessaro-non-finite-";
  std::set<std::string_view> taken;
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    const std::size_t digits = at + prefix.size();
    const std::size_t end = text.find_first_not_of("0123456789", digits);
    if (end != std::string_view::npos && end > digits && text[end] == ':') {
      taken.insert(text.substr(digits, end - digits));
    }
  }
  for (std::size_t n = 0;; ++n) {
    std::string tag = std::to_string(n);
    if (!taken.contains(tag)) return std::string(prefix) + tag + ":";
  }
}

// Turns the strings that begin with the decoded mark back into the numbers they stand for
// and counts them.
std::size_t restore_non_finite(Json& value, const std::string& decoded_mark) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with(decoded_mark)) return 0;
    const std::string_view word = std::string_view(text).substr(decoded_mark.size());
    const double inf = std::numeric_limits<double>::infinity();
    value = word == "NaN" ? std::numeric_limits<double>::quiet_NaN() : (word == "Infinity" ? inf : -inf);
    return 1;
  }
  std::size_t restored = 0;
  if (value.is_structured()) {
    for (auto& item : value) restored += restore_non_finite(item, decoded_mark);
  }
  return restored;
}

}  // namespace

Json parse_json(std::string_view text) {
  // The library's reader takes a NUL byte for the end of its input and would ignore whatever
  // follows the value there. No JSON text holds a raw NUL anywhere (inside strings it must be
  // escaped), so any such byte makes the text malformed.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw ValueError("invalid_json: NUL byte at offset " + std::to_string(nul));
  }
  if (text_nests_deeper_than(text, MAX_JSON_DEPTH)) {
    throw ValueError("invalid_json: nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep");
  }
  Json value;
  ValueBuilder builder(value);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return value;
}

Json parse_json_allowing_non_finite(std::string_view text) {
  std::exception_ptr strict_error;
  try {
    return parse_json(text);
  } catch (const ValueError&) {
    strict_error = std::current_exception();
  }
  // Read again only when a bare word stands outside every string.
  const std::string mark = non_finite_mark(text);
  std::string marked;
  marked.reserve(text.size() + 64);
  std::size_t replaced = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      marked += c;
      if (c == '\\' && i + 1 < text.size()) {
        marked += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    const auto word = std::find_if(std::begin(NON_FINITE_WORDS), std::end(NON_FINITE_WORDS),
                                   [&](std::string_view w) { return text.substr(i, w.size()) == w; });
    if (word == std::end(NON_FINITE_WORDS)) {
      marked += c;
      ++i;
      continue;
    }
    marked += '"';
    marked += mark;
    marked += *word;
    marked += '"';
    i += word->size();
    ++replaced;
  }
  if (replaced == 0) std::rethrow_exception(strict_error);
  Json value;
  try {
    value = parse_json(marked);
  } catch (const ValueError&) {
    std::rethrow_exception(strict_error);
  }
  // A string of the text that spells the mark out through escapes would read as a number:
  // refuse the text rather than misread it.
  if (restore_non_finite(value, std::string(1, '\0') + mark.substr(6)) != replaced) {
    std::rethrow_exception(strict_error);
  }
  return value;
}

Json decode_json_file(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) throw ValueError("invalid_utf8");
  if (bytes.starts_with("\xEF\xBB\xBF")) throw ValueError("invalid_json: byte-order mark before the value");
  return parse_json_allowing_non_finite(bytes);
}

}  // namespace tessaro
