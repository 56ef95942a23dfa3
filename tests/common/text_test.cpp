#include "tessaro/common/text.h"
#include "tessaro/common/errors.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace tessaro
