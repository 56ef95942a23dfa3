#pragma once
// The module's private tables and steps, shared by its files and exposed for its tests.

#include "tessaro/common/json.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include <array>
#include <string_view>
#include <vector>

namespace tessaro {
class Regex;
}

namespace tessaro::askbrief::detail {

// ---- The refresh contract's recovery rows

struct RefreshRecovery {
  std::string_view state;
  std::string_view hint_zh;
  std::string_view command;
};

// The two recovery states in this order. The command of "refresh_in_progress" keeps its
// placeholder: no request text is ever put into a command here, because a request can hold
// anything a shell would run. Whoever substitutes it must quote it for a POSIX shell.
inline constexpr std::array<RefreshRecovery, 2> REFRESH_RECOVERY = {{
    {"refresh_in_progress",
     "元数据刷新已在后台进行（无需任何升级动作）：等待约 25 秒后原样重跑本规划命令即可，可直接执行 "
     "recovery_command 一步完成等待与重跑；连续 3 次仍未就绪才按 references/feedback-guide.md 提交反馈并停止。",
     "sleep 25 && tessaro query plan \"<原查询原文>\""},
    {"refresh_failed",
     "自动刷新失败：手动执行 recovery_command 刷新后重跑本规划命令；仍失败时向用户如实说明元数据异常，并按 "
     "references/feedback-guide.md 提交一次反馈。",
     METADATA_UPGRADE_COMMAND},
}};

// ---- The rules resource

// The planner's intent rules "intent_rules.json", read and parsed anew at every call (a test
// may override the resource). Returns the object, or null for a document that is null.
// Raises OsError "resource_not_found:intent_rules.json" when it cannot be read, ValueError
// "invalid_utf8" or "invalid_json..." for text that is no JSON, and TypeError
// "rules_resource_must_be_object" for any other kind of document.
Json _load_rules_resource();

// ---- Tables of the model contract's order, limit, currency and filter wording

// Units of a row count.
inline constexpr std::string_view ROW_UNIT = "名|行|条|位|项|个|款|种|款式";
// A row count: group 1 (head) after 前 or 头 with a unit, group 2 (top) after "top", group 3
// (take) after 只要, 返回, 取 and the like with a unit. Case-insensitive.
const Regex& LIMIT_RE();
// Words asking for descending order (case-insensitive), and for ascending order.
const Regex& DESC_RE();
const Regex& ASC_RE();
// An order-by phrase; group 1 (label) is the shortest label an ordering word follows.
const Regex& ORDER_FIELD_RE();

struct CountWord {
  std::string_view text;
  int value;
};
// Row-count words, and the digits of a row count.
inline constexpr std::array<CountWord, 6> LIMIT_WORDS = {{
    {"十", 10}, {"二十", 20}, {"三十", 30}, {"五十", 50}, {"一百", 100}, {"百", 100}}};
inline constexpr std::array<CountWord, 10> LIMIT_DIGITS = {{{"一", 1},
                                                            {"两", 2},
                                                            {"二", 2},
                                                            {"三", 3},
                                                            {"四", 4},
                                                            {"五", 5},
                                                            {"六", 6},
                                                            {"七", 7},
                                                            {"八", 8},
                                                            {"九", 9}}};

// A currency with its lower-case aliases; its position in the list is its rank.
struct CurrencyIntent {
  std::string_view code;
  std::vector<std::string_view> aliases;
};
const std::vector<CurrencyIntent>& CURRENCY_INTENT_PATTERNS();

// Filter operator to its Chinese word.
inline constexpr std::array<TextEntry, 8> FILTER_OPERATOR_ZH = {{
    {"equals", "等于"},
    {"notEquals", "不等于"},
    {"gt", "大于"},
    {"gte", "大于等于"},
    {"lt", "小于"},
    {"lte", "小于等于"},
    {"isEmpty", "为空"},
    {"isNotEmpty", "不为空"},
}};

}  // namespace tessaro::askbrief::detail
