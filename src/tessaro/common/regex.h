#pragma once
// Regular expressions with the host language's semantics, on PCRE2's 32-bit library: Unicode
// \d, the host's white-space set for \s, leftmost-first alternation, look-behind that sees the
// text before a start position, offsets in code points, and the host's rules for empty
// matches in scans and replacements. Every match runs under a match limit.
//
// Patterns are written as the rules state them: "\uXXXX" is read as a code point, "\s" and
// "\S" mean the host's white space, "\Z" the very end of the text.
//
// A compiled Regex is immutable: its const methods may be called from several threads at
// once (each thread matches with data of its own). Matching raises
// RuntimeError("regex_match_limit_exceeded") past REGEX_MATCH_LIMIT, and ValueError
// ("invalid_utf8") for a subject holding a surrogate or a value past U+10FFFF (or, for the
// UTF-8 conveniences, text that is not UTF-8). A plain subject is checked on every call; a
// Subject is checked once, when it is made, for any number of calls.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

class Regex;

// A subject whose code points have been checked once, so that searching it any number of
// times costs no further check. It refers to the text it was made from, which must outlive
// it and every Match found in it.
class Subject {
 public:
  // Raises ValueError("invalid_utf8") when `text` holds a surrogate or a value past U+10FFFF.
  explicit Subject(std::u32string_view text);

  std::u32string_view view() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  char32_t operator[](std::size_t index) const noexcept { return text_[index]; }
  // Code points [pos, pos + count), clamped to the text; a part of a checked text is checked.
  Subject substr(std::size_t pos, std::size_t count = std::u32string_view::npos) const noexcept;

 private:
  struct Checked {};
  Subject(std::u32string_view text, Checked) noexcept : text_(text) {}
  std::u32string_view text_;
};

// One match. It refers to the subject it was found in, which must outlive it.
class Match {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr int max_groups = 24;

  std::size_t start(int group = 0) const noexcept { return spans_[static_cast<std::size_t>(group)].first; }
  std::size_t end(int group = 0) const noexcept { return spans_[static_cast<std::size_t>(group)].second; }
  // False when the group did not take part in the match.
  bool has(int group) const noexcept;
  int group_count() const noexcept { return count_ - 1; }
  // The text of a group; empty when the group did not take part.
  std::u32string_view view(int group = 0) const noexcept;
  std::u32string u32(int group = 0) const { return std::u32string(view(group)); }
  std::string str(int group = 0) const;
  // nullopt when the group did not take part.
  std::optional<std::string> opt_str(int group) const;

 private:
  friend class Regex;
  const char32_t* subject_ = nullptr;
  int count_ = 0;
  std::array<std::pair<std::size_t, std::size_t>, max_groups> spans_{};
};

class Regex {
 public:
  enum Flags : unsigned { none = 0, ignorecase = 1u << 0 };

  // Compiles once; an invalid pattern raises ValueError("invalid_regex: ...").
  explicit Regex(std::string_view pattern, unsigned flags = none);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // First match at or after `pos` (the text before `pos` is still seen by look-behind).
  // `endpos` cuts the subject as if it ended there.
  std::optional<Match> search(std::u32string_view subject, std::size_t pos = 0,
                              std::size_t endpos = Match::npos) const;
  // Match that starts exactly at `pos`.
  std::optional<Match> match(std::u32string_view subject, std::size_t pos = 0) const;
  // Match that covers the whole subject from `pos`.
  std::optional<Match> fullmatch(std::u32string_view subject, std::size_t pos = 0) const;
  // All non-overlapping matches, left to right; an empty match right after the previous match
  // is allowed, two empty matches at one position are not.
  std::vector<Match> find_all(std::u32string_view subject) const;
  // Calls `visit` for each match of find_all; stops early when it returns false.
  void scan(std::u32string_view subject, const std::function<bool(const Match&)>& visit) const;
  // Replaces matches (all when `count` is 0) by the text `make` returns for each.
  std::u32string replace(std::u32string_view subject, const std::function<std::u32string(const Match&)>& make,
                         std::size_t count = 0) const;
  // Replaces matches by a literal text (no group references).
  std::u32string replace(std::u32string_view subject, std::u32string_view literal,
                         std::size_t count = 0) const;

  // The same on a checked subject (see Subject): no check of the code points per call.
  std::optional<Match> search(const Subject& subject, std::size_t pos = 0,
                              std::size_t endpos = Match::npos) const;
  std::optional<Match> match(const Subject& subject, std::size_t pos = 0) const;
  std::optional<Match> fullmatch(const Subject& subject, std::size_t pos = 0) const;
  std::vector<Match> find_all(const Subject& subject) const;
  void scan(const Subject& subject, const std::function<bool(const Match&)>& visit) const;
  std::u32string replace(const Subject& subject, const std::function<std::u32string(const Match&)>& make,
                         std::size_t count = 0) const;
  std::u32string replace(const Subject& subject, std::u32string_view literal, std::size_t count = 0) const;
  // Whether a match starts at or after `pos`, without building the match.
  bool contains(const Subject& subject, std::size_t pos = 0) const;

  // UTF-8 conveniences.
  bool contains(std::string_view utf8) const;
  bool contains(std::u32string_view subject) const { return contains(Subject(subject)); }

  int group_count() const noexcept { return groups_; }
  const std::string& pattern() const noexcept { return pattern_; }

 private:
  // The match code's result (PCRE2_ERROR_NOMATCH, or the number of groups set) on `subject`
  // cut at `length`, starting at `pos`; raises on any other failure.
  int run_raw(std::u32string_view subject, std::size_t pos, std::size_t length, unsigned options) const;
  std::optional<Match> run(std::u32string_view subject, std::size_t pos, std::size_t length,
                           unsigned options) const;
  struct Code;
  std::unique_ptr<Code> code_;
  std::string pattern_;
  int groups_ = 0;
};

// The pattern text that matches `literal` exactly, escaped character by character.
std::string escape_regex(std::string_view literal);

// The translated PCRE2 pattern of a rule pattern (exposed for tests).
std::string translate_pattern(std::string_view pattern);

// Match limit applied to every match; a match that exceeds it raises
// RuntimeError("regex_match_limit_exceeded").
inline constexpr unsigned REGEX_MATCH_LIMIT = 1'000'000;

}  // namespace tessaro
