#include "tessaro/common/text.h"
#include "tessaro/common/errors.h"
#include "tessaro/common/regex.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

TEST(Text, WhiteSpaceSetIsTheHostLanguages) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                             0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                             0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces) EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  const char32_t others[] = {0x08, 0x0E, 0x21, 0x180E, 0x200B, 0xFEFF, U'a', U'中'};
  for (char32_t cp : others) EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  EXPECT_EQ(strip("\u3000\x1c a b\u00a0\u2028"), "a b");
  EXPECT_EQ(lstrip("  a "), "a ");
  EXPECT_EQ(rstrip("  a "), "  a");
  EXPECT_EQ(remove_space(" Amazon\u3000SC "), "AmazonSC");
  EXPECT_EQ(strip("\u200b"), "\u200b");
  EXPECT_EQ(strip("\u3000中\u3000"), "中");
  EXPECT_EQ(strip(" \u00a0 "), "");
  EXPECT_THROW(strip("a\xff"
                     "b"),
               ValueError);
}

TEST(Text, NormalisationIsNfkcThenFullCaseFoldingThenTrim) {
  const std::pair<const char*, const char*> cases[] = {
      {"Straße", "strasse"},
      {"ﬁle", "file"},
      {"ＡＢＣ１２３", "abc123"},
      {"  Amazon SC\u3000", "amazon sc"},
      {"ΣΑΣ", "σασ"},
      {"㈱", "(株)"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_text(in), out) << in;
  EXPECT_EQ(casefold("ß"), "ss");
  EXPECT_EQ(casefold("ABC"), "abc");
  EXPECT_EQ(nfkc("ﬁ"), "fi");
  // Default-ignorable characters stay: this is not ICU's combined NFKC_Casefold.
  EXPECT_EQ(normalize_text("a\u00adb"), "a\u00adb");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  // Lower-casing only, with the final sigma in its place: full-width letters stay full-width.
  EXPECT_EQ(to_lower("ΣΑΣ USD"), "σας usd");
  EXPECT_EQ(to_lower("ＵＳＤ İ"), "ｕｓｄ i\u0307");
}

// NFKC, full case folding and trimming straight through ICU, without any shortcut.
std::string icu_normal_form(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString u =
      icu::Normalizer2::getNFKCInstance(status)->normalize(icu::UnicodeString::fromUTF8(text), status);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return strip(out);
}

TEST(Text, TheShortRoadOfNormalisationGivesIcusAnswer) {
  // Every ASCII character, and the edges of the ideograph range that needs no ICU, each alone,
  // between letters and at both ends of a text.
  std::vector<std::string> pieces;
  for (char32_t cp = 1; cp < 0x80; ++cp) pieces.push_back(to_utf8(std::u32string(1, cp)));
  // Ideographs whose last byte is 0x85 or 0xA0 (充 锅 丠), bytes that are white space as code points.
  for (char32_t cp : {0x2FFFu, 0x3000u, 0x33FFu, 0x3400u, 0x4DBFu, 0x4DC0u, 0x4E00u, 0x9FFFu, 0xA000u,
                      0xF900u, 0xFF21u, 0x2F800u, 0x5145u, 0x9505u, 0x4E20u}) {
    pieces.push_back(to_utf8(std::u32string(1, cp)));
  }
  for (const std::string& piece : pieces) {
    for (const std::string& text : {piece, "Ab" + piece + "中Z", piece + "销量 ", " \t" + piece}) {
      EXPECT_EQ(normalize_text(text), icu_normal_form(text)) << text;
      EXPECT_EQ(normalize_text(text), normalize_text(text)) << "remembered: " << text;
    }
  }
  // Long texts are not remembered, but are normalised the same way.
  std::string long_text(200, 'X');
  long_text += "（Ａ）";
  EXPECT_EQ(normalize_text(long_text), icu_normal_form(long_text));
}

TEST(Text, AsciiLowerCasingLeavesOtherBytes) {
  EXPECT_EQ(ascii_lower("AbZ_09 ÄÉ中"), "abz_09 ÄÉ中");
  std::string text = "ROW_Count";
  ascii_lower_in_place(text);
  EXPECT_EQ(text, "row_count");
}

TEST(Text, SimpleCaseFoldingMatchesCaseInsensitivePatterns) {
  // Pairs that a case-insensitive pattern treats as equal or not, including the letters whose
  // folding is not plain ASCII: the Kelvin sign, long s, dotted and dotless I, final sigma.
  const std::vector<std::pair<std::u32string, std::u32string>> pairs = {
      {U"k", U"\u212a"},      {U"s", U"\u017f"},  {U"i", U"\u0130"}, {U"i", U"\u0131"},
      {U"\u03c3", U"\u03c2"}, {U"ss", U"\u00df"}, {U"a", U"\uff21"}, {U"\u00e5", U"\u212b"},
      {U"ab", U"AB"},         {U"中", U"中"},
  };
  for (const auto& [a, b] : pairs) {
    const bool by_pattern = Regex(escape_regex(to_utf8(a)), Regex::ignorecase).fullmatch(b).has_value();
    EXPECT_EQ(simple_casefold(to_utf8(a)) == simple_casefold(to_utf8(b)), by_pattern) << to_utf8(b);
  }
  EXPECT_EQ(simple_casefold("AD_Report\u212a"), U"ad_reportk");
  EXPECT_THROW(simple_casefold("\xff"), ValueError);
}

TEST(Text, StandaloneTermsDoNotTouchIdentifierCharacters) {
  struct Case {
    std::string text;
    std::string term;
    Standalone rule;
    std::size_t found;
  };
  constexpr auto both = Standalone::both_sides;
  constexpr auto edges = Standalone::identifier_edges;
  constexpr auto none = std::string::npos;
  const Case cases[] = {
      {"看ad_report的花费", "ad_report", both, 3},
      {"ad_report_v2", "ad_report", both, none},
      {"my_ad_report", "ad_report", both, none},
      {"ad_report2", "ad_report", both, none},
      {"ad_report-2024", "ad_report", both, 0},
      {"(ad_report)", "ad_report", both, 1},
      {"xad_report ad_report", "ad_report", both, 11},  // the second occurrence stands alone
      {"ad report", "ad report", both, 0},
      {"adreport", "ad report", both, none},
      {"a(x)b", "(x)", both, none},
      {"a(x)b", "(x)", edges, 1},
      {"bad", "ad", edges, none},
      {"销售额", "销售额", both, 0},
      {"abc销售额", "销售额", both, none},
      {"abc销售额", "销售额", edges, 3},
      {"", "x", both, none},
      // An empty term occurs at the first character boundary that stands alone, never
      // inside a character.
      {"a中b", "", both, none},
      {"a 中", "", both, 2},
      {"ab", "", edges, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_standalone(c.text, c.term, 0, c.rule), c.found) << c.text << " / " << c.term;
    EXPECT_EQ(contains_standalone(c.text, c.term, c.rule), c.found != none) << c.text << " / " << c.term;
    if (c.rule == both) {
      EXPECT_EQ(contains_standalone(to_u32(c.text), to_u32(c.term)), c.found != none) << c.text;
    }
  }
  EXPECT_EQ(find_standalone("x ad ad", "ad", 3), 5u);
  EXPECT_EQ(find_standalone("ad", "ad", 3), std::string::npos);
}

TEST(Text, DigitValuesCoverUnicodeDecimalDigits) {
  EXPECT_EQ(digit_value(U'7'), 7);
  EXPECT_EQ(digit_value(U'２'), 2);
  EXPECT_EQ(digit_value(U'٣'), 3);
  EXPECT_EQ(digit_value(U'五'), -1);
  EXPECT_EQ(digit_value(U'²'), -1);
  EXPECT_EQ(parse_digits(std::string_view("２０２６")), 2026);
  EXPECT_EQ(parse_digits(std::string_view("")), std::nullopt);
  EXPECT_EQ(parse_digits(std::string_view("12a")), std::nullopt);
  EXPECT_EQ(parse_digits(std::string_view("99999999999999999999")), std::nullopt);
}

TEST(Text, CodePointOffsetsAndCuts) {
  const std::string text = "近7天销量😀";
  EXPECT_EQ(cp_length(text), 6u);
  EXPECT_EQ(cp_slice(text, 1, 3), "7天");
  EXPECT_EQ(cp_slice(text, 4), "量😀");
  EXPECT_EQ(cp_slice(text, 5, 100), "😀");
  EXPECT_EQ(cp_slice(text, 9, 12), "");
  EXPECT_EQ(cp_truncate(text, 2), "近7");
  EXPECT_EQ(to_utf8(to_u32(text)), text);
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii("abc\x7f"));
  EXPECT_FALSE(is_ascii("ab中"));
}

TEST(Text, InvalidUtf8IsRejected) {
  for (const std::string& bad :
       {std::string("\xff"), std::string("\xc3"), std::string("\xe4\xb8"), std::string("\xed\xa0\x80"),
        std::string("\xc0\xaf"), std::string("\xf4\x90\x80\x80")}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_THROW(to_u32(bad), ValueError);
    EXPECT_THROW(normalize_text(bad), ValueError);
  }
  EXPECT_TRUE(is_valid_utf8("中文😀"));

  // ASCII is read a word at a time: a bad or truncated sequence is found at every offset
  // of a run, and a good one is let through.
  for (std::size_t at = 0; at <= 17; ++at) {
    for (const char* piece : {"\xff", "\xe4\xb8", "\xed\xa0\x80", "\xe0\x80\xaf", "\xe4\xb8\x41", "\xef\xbf"}) {
      const std::string bad = std::string(at, 'a') + piece + std::string(17 - at, 'b');
      EXPECT_FALSE(is_valid_utf8(bad)) << at;
      EXPECT_FALSE(is_valid_utf8(std::string(at, 'a') + piece)) << at;
    }
    EXPECT_TRUE(is_valid_utf8(std::string(at, 'a') + "中\xef\xbf\xbf\xed\x9f\xbf\xe0\xa0\x80" + std::string(17 - at, 'b')))
        << at;
  }
}

}  // namespace
}  // namespace tessaro
