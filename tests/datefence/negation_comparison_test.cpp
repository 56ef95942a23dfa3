// Negated spans and the explicit comparison period.

#include "test_util.h"

#include "tessaro/common/errors.h"
#include "tessaro/common/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace datefence_test;
namespace detail = tessaro::datefence::detail;
using tessaro::Json;
using tessaro::datefence::mask_negated_spans;
using tessaro::datefence::negated_spans;
using Spans = std::vector<std::pair<int, int>>;

// negated_spans returns half-open [start, end) pairs counted in code points, not bytes. Adjacent
// negations such as 不要不要 or 不按…不分… merge into one span, and a newline stays inside a span. ；, 。
// and ！ close it, and a closing parenthesis is taken into the span.
TEST(DatefenceNegatedSpans, Spans) {
  struct Case {
    std::string text;
    Spans spans;
  };
  const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
  const std::vector<Case> cases = {
      {"", {}},
      {"不加日期筛选", {{0, 6}}},
      {"按店铺看，不要平台", {{5, 9}}},
      {"不要平台，按月", {{0, 4}}},
      {"不要" + twenty, {{0, 14}}},
      {"不要不要", {{0, 4}}},
      {"非常好", {}},
      {"除非", {}},
      {"别用", {{0, 2}}},
      {"类别用", {}},
      {"周转天数(不含在途)", {{5, 10}}},
      {"不要 平台\n和店铺", {{0, 9}}},
      {"不要平台；不含退款!按月", {{0, 4}, {5, 9}}},
      {"不按店铺看不分平台", {{0, 9}}},
      {"不要平台。忽略店铺", {{0, 4}, {5, 9}}},
  };
  for (const auto& c : cases) EXPECT_EQ(negated_spans(c.text), c.spans) << c.text;
}

TEST(DatefenceNegatedSpans, LabelBeforeTheNegationIsNotInsideASpan) {
  const auto spans = negated_spans("周转天数(不含在途)");
  ASSERT_EQ(spans.size(), 1u);
  const int label_start = 0;
  const int label_end = 10;
  // The check fails only if the one span covers offsets 0 to 10, the whole text. In that case the
  // label 周转天数 would be masked away with the negation.
  EXPECT_FALSE(spans[0].first <= label_start && label_end <= spans[0].second);
}

// Each span becomes a single blank, so text after a span moves left. Offsets from negated_spans do
// not apply to the masked string, and text with no negation comes back unchanged.
TEST(DatefenceNegatedSpans, MaskReplacesEachSpanByOneBlank) {
  EXPECT_EQ(mask_negated_spans(""), "");
  EXPECT_EQ(mask_negated_spans("不加日期筛选"), " ");
  EXPECT_EQ(mask_negated_spans("不要GMV，只看订单"), " ，只看订单");
  EXPECT_EQ(mask_negated_spans("看销量，不要平台；不含退款"), "看销量， ； ");
  EXPECT_EQ(mask_negated_spans("没有否定"), "没有否定");
}

// A truncated sequence and an encoded surrogate both raise ValueError rather than being skipped.
TEST(DatefenceNegatedSpans, InvalidUtf8IsRejected) {
  EXPECT_THROW(negated_spans("不要\xc3"), tessaro::ValueError);
  EXPECT_THROW(mask_negated_spans("\xed\xa0\x80"), tessaro::ValueError);  // a surrogate
}

// When start is null no comparison is expected and end and label go unread. today defaults to the
// shared TODAY.
struct ExplicitCase {
  const char* query;
  const char* primary_start;  // nullptr: no primary
  const char* primary_end;
  const char* start;  // nullptr: no comparison
  const char* end = nullptr;
  const char* label = nullptr;
  const char* today = TODAY;
};

// The cases show how _explicit_comparison chooses. It reads only after the first cue and prefers a
// valid range over a month. A period equal to the given primary window is skipped, which is why
// the same query yields May with a June primary but June with none. Reversed, impossible or
// year-mismatched ranges, relative months like 上月, and months the window rules drop all give null.
TEST(DatefenceExplicitComparison, Table) {
  const std::vector<ExplicitCase> cases = {
      {"2026年6月与2026年5月对比", "2026-06-01", "2026-06-30", "2026-05-01", "2026-05-31", "显式对比自然月"},
      {"对比6月(2026-06-01~2026-06-30)与5月(2026-05-01~2026-05-31)", "2026-06-01", "2026-06-30", "2026-05-01",
       "2026-05-31", "显式对比周期"},
      {"对比6月(2026-06-01~2026-06-30)与5月(2026-05-01~2026-05-31)", nullptr, nullptr, "2026-06-01",
       "2026-06-30", "显式对比周期"},
      {"2026年6月 2026年5月 2026-01-01至2026-01-31", nullptr, nullptr, nullptr},
      {"2026年6月与2026年6月", "2026-06-01", "2026-06-30", nullptr},
      {"本月较上月", "2026-05-01", "2026-05-31", nullptr},
      {"3月与1月", "2026-03-01", "2026-03-31", "2026-01-01", "2026-01-31", "显式对比自然月"},
      {"与12月", nullptr, nullptr, "2026-12-01", "2026-12-31", "显式对比自然月", "2026-03-10"},
      {"对比2026-05-31至2026-05-01", nullptr, nullptr, nullptr},
      {"对比2026-02-30至2026-03-05", nullptr, nullptr, nullptr},
      {"对比2025-12-20至1-10", nullptr, nullptr, nullptr},
      {"VS 2026年5月", nullptr, nullptr, "2026-05-01", "2026-05-31", "显式对比自然月"},
      {"Vs. 2026年5月", nullptr, nullptr, "2026-05-01", "2026-05-31", "显式对比自然月"},
      {"销售额与利润 2026年5月", nullptr, nullptr, "2026-05-01", "2026-05-31", "显式对比自然月"},
      {"销售额与利润 2026年5月", "2026-05-01", "2026-05-31", nullptr},
      {"与库龄6月以上", nullptr, nullptr, nullptr},
      // Any usable range wins over a month, even one written before it.
      {"与4月和2026-03-01至2026-03-10", nullptr, nullptr, "2026-03-01", "2026-03-10", "显式对比周期"},
      // Only the text after the first cue counts.
      {"2026年4月与5月", nullptr, nullptr, "2026-05-01", "2026-05-31", "显式对比自然月"},
      // Months read as the window rules read them.
      {"2026年5月与去年5月", "2026-05-01", "2026-05-31", "2025-05-01", "2025-05-31", "显式对比自然月"},
      {"与2025年06月", nullptr, nullptr, "2025-06-01", "2025-06-30", "显式对比自然月"},
      {"与近3月", nullptr, nullptr, nullptr},
      {"与13月", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::optional<detail::DatePair> primary;
    // A null primary_start leaves primary empty, so _explicit_comparison runs with no primary
    // window.
    if (c.primary_start) primary = detail::DatePair{day(c.primary_start), day(c.primary_end)};
    const Json got = detail::_explicit_comparison(tessaro::to_u32(c.query), day(c.today), primary);
    if (c.start == nullptr) {
      EXPECT_TRUE(got.is_null()) << tessaro::write_json(got);
      continue;
    }
    const Json expected = {
        {"type", "explicit_period"}, {"start", c.start}, {"end", c.end}, {"label_zh", c.label}};
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
