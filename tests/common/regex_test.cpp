/*
 * Tests Regex on UTF-32 subjects against the host's rules, with offsets counted in code points. It
 * covers empty matches in find_all and replace, look-behind that sees text before a start offset,
 * and groups that took no part. It also covers Unicode \s, \d and case folding, leftmost-first
 * alternation, a match limit against runaway backtracking, and refusal of surrogates and code
 * points above U+10FFFF. A Subject holds a checked text whose substr parts behave as texts of
 * their own.
 */
#include "tessaro/common/regex.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/text.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// Converts the UTF-8 text once and collects each match's text in scan order.
std::vector<std::string> all(const Regex& re, const std::string& text) {
  std::vector<std::string> out;
  const std::u32string subject = to_u32(text);
  for (const Match& m : re.find_all(subject)) out.push_back(m.str());
  return out;
}

TEST(Regex, EmptyMatchesFollowTheHostScanRules) {
  // "baaa" gives an empty match before b, then "aaa" from 1 to 4, then an empty match at the end.
  EXPECT_EQ(all(Regex("a*"), "baaa"), (std::vector<std::string>{"", "aaa", ""}));
  // Two characters give three empty matches: at 0, 1 and 2.
  EXPECT_EQ(all(Regex("x*"), "ab"), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(all(Regex(""), ""), (std::vector<std::string>{""}));
  const Regex re("x*");
  // "abxd" becomes "-a-b--d-": the x is replaced, and an empty match right after it, before d, is
  // replaced too.
  EXPECT_EQ(to_utf8(re.replace(to_u32("abxd"), U"-")), "-a-b--d-");
  EXPECT_EQ(to_utf8(Regex("中*").replace(to_u32("a中中b"), U"|")), "|a||b|");
  // A count of 1 replaces only the first b.
  EXPECT_EQ(to_utf8(Regex("b").replace(to_u32("abcb"), U"", 1)), "acb");
  // Where an empty match stood, the next match may start at the same place only when it is
  // not empty.
  EXPECT_EQ(all(Regex("a*?"), "aa"), (std::vector<std::string>{"", "a", "", "a", ""}));
  // At offset 1 an empty match is found first, then "b" at the same offset, since it is not empty,
  // and finally an empty match at the end.
  EXPECT_EQ(all(Regex("x*|b"), "ab"), (std::vector<std::string>{"", "", "b", ""}));
  EXPECT_EQ(all(Regex("\\b|a"), "a a"), (std::vector<std::string>{"", "a", "", "", "a", ""}));
  // The empty match after each a is followed by b at the same place, so "abab" becomes "a--a--".
  EXPECT_EQ(to_utf8(Regex("(?<=a)|b").replace(to_u32("abab"), U"-")), "a--a--");
}

TEST(Regex, LookBehindSeesTheTextBeforeTheStartOffset) {
  // From offset 1, the x before "id" still blocks the look-behind, so the first match is at 4 and
  // match() at 1 fails.
  const Regex re("(?<![a-z])id");
  const std::u32string subject = U"xid id";
  EXPECT_FALSE(re.search(subject, 1).has_value() && re.search(subject, 1)->start() == 1);
  const auto m = re.search(subject, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 4u);
  EXPECT_FALSE(re.match(subject, 1));
  // '^' stays at the real start of the text.
  EXPECT_FALSE(Regex("^id").search(subject, 4));
}

TEST(Regex, GroupsThatDidNotTakePartAreAbsent) {
  // The optional year group does not take part in "看6月". has(1) is false, opt_str is empty, str
  // gives "" and start gives npos. Offsets count code points, so 6 runs from 1 to 2 and 月 ends at
  // 3.
  const Regex re("(?:(20\\d{2})\\s*年\\s*)?(1[0-2]|[1-9])\\s*月");
  const std::u32string subject = U"看6月";
  const auto m = re.search(subject);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has(1));
  EXPECT_EQ(m->opt_str(1), std::nullopt);
  EXPECT_EQ(m->str(1), "");
  EXPECT_EQ(m->str(2), "6");
  EXPECT_EQ(m->start(), 1u);
  EXPECT_EQ(m->end(), 3u);
  EXPECT_EQ(m->start(1), Match::npos);
  EXPECT_EQ(re.group_count(), 2);
}

TEST(Regex, OffsetsCountCodePoints) {
  const std::u32string subject = to_u32("😀近7天");
  const auto m = Regex("[0-9]+").search(subject);
  ASSERT_TRUE(m);
  // The emoji is one code point, so 7 sits at index 2, not at its byte offset.
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(m->end(), 3u);
}

TEST(Regex, WhiteSpaceDigitsAndEscapesReadAsTheRulesWriteThem) {
  const Regex space("^\\s+$");
  // \s covers U+3000, U+001C and U+0085 but not U+180E. \d covers full-width digits, while [0-9]
  // does not.
  EXPECT_TRUE(space.contains("\u3000\x1c\u0085"));
  EXPECT_FALSE(space.contains("\u180e"));
  EXPECT_TRUE(Regex("[\\s,]+").fullmatch(U" ,\u3000"));
  EXPECT_TRUE(Regex("\\S+").fullmatch(U"ab"));
  EXPECT_FALSE(Regex("\\S").search(U"\u3000"));
  EXPECT_TRUE(Regex("^\\d+$").contains("２０２６"));
  EXPECT_FALSE(Regex("^[0-9]+$").contains("２０２６"));
  EXPECT_TRUE(Regex("[\\u3400-\\u9fff]+").contains("中"));
  EXPECT_FALSE(Regex("[\\u3400-\\u9fff]+").contains("abc"));
  EXPECT_TRUE(Regex("[]a]").contains("]"));
  // \Z matches only at the very end, while $ also matches before a final newline.
  EXPECT_TRUE(Regex("a\\Z").contains("a"));
  EXPECT_FALSE(Regex("a\\Z").contains("a\n"));
  EXPECT_TRUE(Regex("a$").contains("a\n"));
  EXPECT_THROW(Regex("[\\S]"), ValueError);
  EXPECT_THROW(Regex("(unclosed"), ValueError);
  EXPECT_THROW(Regex("\\u12"), ValueError);
}

TEST(Regex, AlternationIsLeftmostFirstAndCaselessIsUnicode) {
  // The first alternative that matches wins. "a|ab" gives "a", not the longer "ab". Caseless
  // matching folds ß and the Kelvin sign U+212A.
  const auto m = Regex("对比期?|比较|与|较|vs\\.?", Regex::ignorecase).search(U"A VS. B");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "VS.");
  const auto first = Regex("a|ab").search(U"ab");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str(), "a");
  EXPECT_TRUE(Regex("straße", Regex::ignorecase).contains("STRAßE"));
  EXPECT_TRUE(Regex("k", Regex::ignorecase).contains("\u212a"));
}

TEST(Regex, FullMatchMustReachTheEnd) {
  const Regex re("B[0-9A-Z]{9}|x");
  // fullmatch must end at the end of the text, so a trailing newline fails. Its second argument
  // moves the start, while match() is anchored only at its start.
  EXPECT_TRUE(re.fullmatch(U"B012345678"));
  EXPECT_FALSE(re.fullmatch(U"B012345678\n"));
  EXPECT_FALSE(re.fullmatch(U"xB012345678"));
  EXPECT_TRUE(re.fullmatch(U"yx", 1));
  EXPECT_TRUE(re.match(U"xyz"));
  EXPECT_FALSE(re.match(U"yx"));
}

TEST(Regex, SearchStopsAtEndPosition) {
  const Regex re("ab");
  // An end position of 2 limits the search to "xa".
  EXPECT_FALSE(re.search(U"xab", 0, 2));
  EXPECT_TRUE(re.search(U"xab", 0, 3));
}

TEST(Regex, EscapedLiteralsMatchOnlyThemselves) {
  const char* literals[] = {"a.b", "x*y+z?",  "(g)[h]{i}", "\\E\\Q", "a|b",
                            "$^",  "多 空格", "tab\there", "-_#/"};
  for (const char* literal : literals) {
    // escape_regex output must match the literal text and nothing else, so "." and "|" lose their
    // special meaning.
    const Regex re(escape_regex(literal));
    EXPECT_TRUE(re.fullmatch(to_u32(literal))) << literal;
  }
  EXPECT_FALSE(Regex(escape_regex("a.b")).contains("axb"));
  EXPECT_FALSE(Regex(escape_regex("a|b")).contains("a"));
}

TEST(Regex, CatastrophicBacktrackingHitsTheMatchLimit) {
  const Regex re("(a+)+$");
  std::u32string subject(40, U'a');
  subject.push_back(U'!');
  // 40 a's followed by "!" force heavy backtracking, which ends in RuntimeError at the match
  // limit.
  EXPECT_THROW(re.search(subject), RuntimeError);
}

TEST(Regex, SubjectsAreCheckedOnceAndSearchedLikePlainText) {
  const std::u32string text = U"xid id 近7天";
  const Subject subject(text);
  const Regex re("(?<![a-z])id");
  // Search, contains, find_all and replace give the same results on a Subject as on the plain
  // text, including a start offset (20) past the end.
  for (std::size_t pos : {0u, 1u, 2u, 5u, 20u}) {
    SCOPED_TRACE(pos);
    const auto plain = re.search(text, pos);
    const auto checked = re.search(subject, pos);
    ASSERT_EQ(plain.has_value(), checked.has_value());
    if (plain) {
      EXPECT_EQ(plain->start(), checked->start());
    }
    EXPECT_EQ(re.contains(subject, pos), plain.has_value());
  }
  EXPECT_EQ(re.find_all(subject).size(), 1u);
  EXPECT_EQ(to_utf8(re.replace(subject, U"-")), "xid - 近7天");
  // A part is a subject of its own: the look-behind sees nothing before it, offsets start at 0.
  const Subject part = subject.substr(1);
  ASSERT_TRUE(re.match(part));
  EXPECT_EQ(re.search(part)->start(), 0u);
  // substr(4, 2) is "id" alone, so "^" and "$" anchor to the part.
  EXPECT_TRUE(Regex("^id$").fullmatch(subject.substr(4, 2)));
  // A start past the end gives an empty part instead of throwing.
  EXPECT_TRUE(subject.substr(99).empty());
}

TEST(Regex, CodePointsThatAreNoUnicodeTextAreRefused) {
  const Regex re("a");
  // Lone surrogates and values above U+10FFFF are refused by every entry point. The boundary
  // values U+10FFFF, U+D7FF and U+E000 are accepted.
  for (const char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::u32string text = U"ab";
    text.push_back(bad);
    EXPECT_THROW(Subject{text}, ValueError);
    EXPECT_THROW(re.search(text), ValueError);
    EXPECT_THROW(re.find_all(text), ValueError);
    EXPECT_THROW(re.replace(text, U"x"), ValueError);
    EXPECT_THROW(re.contains(std::u32string_view(text)), ValueError);
  }
  EXPECT_NO_THROW(Subject(U"\U0010FFFF\uD7FF\uE000"));
}

TEST(Regex, ScanStopsWhenTheVisitorSaysSo) {
  int seen = 0;
  // The visitor returns false on the second digit, so the third digit is never visited and seen
  // stays 2.
  Regex("[0-9]").scan(U"1a2b3", [&](const Match&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace tessaro
