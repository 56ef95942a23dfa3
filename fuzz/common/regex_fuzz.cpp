// The regex wrapper and the text helpers on arbitrary text: an escaped literal finds itself,
// matches stay inside the subject and in order, and only the project's errors come out.

#include "fuzz_support.h"
#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tessaro::Regex;
using tessaro::fuzz::check;

// Patterns with the constructs the rules use: look-behind, classes of CJK and white space,
// alternation, optional and empty matches.
const Regex& pattern(std::size_t which) {
  static const Regex patterns[] = {
      Regex(R"((?<![\d.])(\d{1,4})\s*(?:天|日|days?)(?!\d))", Regex::ignorecase),
      Regex(R"((?:不是|并非|不要|非)[\u4e00-\u9fff\w]{0,8})"),
      Regex(R"(\s*)"),
      Regex(R"((?<=[a-z])\b|(?=\d))"),
      Regex(R"(([A-Z0-9]{10})|近|去年(?!同期)\Z)", Regex::ignorecase),
  };
  return patterns[which % std::size(patterns)];
}

void check_matches(const Regex& re, std::u32string_view subject) {
  std::size_t last_end = 0;
  bool first = true;
  for (const tessaro::Match& m : re.find_all(subject)) {
    check(m.start() <= m.end() && m.end() <= subject.size(), "match outside the subject");
    check(first || m.start() >= last_end, "matches overlap or go backwards");
    first = false;
    last_end = m.end();
    for (int g = 1; g <= m.group_count(); ++g) {
      if (m.has(g)) check(m.start(g) <= m.end(g) && m.end(g) <= subject.size(), "group outside the subject");
    }
  }
  const std::u32string removed = re.replace(subject, std::u32string_view());
  check(removed.size() <= subject.size(), "removing matches grew the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t which = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (!tessaro::is_valid_utf8(text)) {
    // Invalid text is refused where it is decoded, with the project's own error.
    check(!tessaro::fuzz::completes([&] { (void)tessaro::to_u32(text); }), "invalid UTF-8 decoded");
    return 0;
  }
  const std::u32string subject = tessaro::to_u32(text);
  check(tessaro::to_utf8(subject) == text, "UTF-8 round trip differs");
  check(tessaro::cp_length(text) == subject.size(), "code point count differs");

  tessaro::fuzz::completes([&] {
    (void)tessaro::normalize_text(text);
    (void)tessaro::strip(text);
    check(tessaro::cp_slice(text, subject.size() / 3, subject.size() / 2).size() <= text.size(), "slice grew");
    check_matches(pattern(which), subject);
    if (subject.size() <= 64) {
      const Regex literal(tessaro::escape_regex(text));
      const auto found = literal.search(subject);
      check(found && found->start() == 0 && found->end() == subject.size(), "escaped literal does not find itself");
    }
  });
  return 0;
}
