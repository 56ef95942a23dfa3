// The module's tables that are records or compiled patterns: built once, on first use
// (thread-safe), and read-only for the life of the process.

#include "tessaro/query/services/planner/askbrief/askbrief.h"

#include "tessaro/common/regex.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tessaro::askbrief {

// The policy record is built once by an immediately invoked lambda and returned by reference. An
// exact normalized hit is exclusive and runs without confirmation; with no unique exact hit, the
// user must clarify.
const Json& FILTER_VALUE_MATCH_POLICY() {
  static const Json policy = [] {
    Json p = Json::object();
    p["strategy"] = "exact_normalized_then_clarify";
    p["normalizations"] = Json::array({"NFKC", "trim", "casefold", "department_arabic_chinese_numeral_equivalence"});
    p["exact_match_is_exclusive"] = true;
    p["exact_match_confirmation_required"] = false;
    p["substring_match_allowed"] = false;
    p["no_exact_match_action"] = "clarify_required";
    p["rule_zh"] =
        "先对用户筛选值与当前账号组件枚举原值做规范化完整等值比较；部门名称额外允许阿拉伯数字与中文数字等价。"
        "唯一等值命中时只使用该枚举原值并直接执行，不得再次向用户确认，也不得加入仅包含请求文本的其他成员；"
        "无唯一等值命中时必须让用户澄清。例如“9部”只匹配“九部”，不匹配“项目九部”；“禾岚仕”不匹配“禾岚仕体系外”。";
    return p;
  }();
  return policy;
}

const Regex& CHART_REFERENCE_PATTERN() {
  // Case-insensitive. The identifier starts with a letter or digit and is 6 to 128 characters long
  // in all, so the 3-character "abc" in "图表 abc" is no reference.
  static const Regex re(
      "(?:图表|chart)\\s*(?:uuid|id|编号)?\\s*(?:为|是|[:：=#])?\\s*([A-Za-z0-9][A-Za-z0-9_-]{5,127})",
      Regex::ignorecase);
  return re;
}

const Regex& STANDARD_UUID_PATTERN() {
  // The lookarounds reject a UUID that sits inside a longer run of hex digits.
  static const Regex re(
      "(?<![0-9A-Fa-f])[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}(?![0-9A-Fa-f])");
  return re;
}

namespace detail {

const Regex& LIMIT_RE() {
  // Three alternatives, each with its own named count group: head, take or top. The head and take
  // counts may be Chinese numerals; the top count takes digits only.
  static const Regex re(
      "(?:前|头)\\s*(?P<head>[0-9]+|[一两二三四五六七八九十百]+)\\s*(?:" + std::string(ROW_UNIT) +
          ")|top\\s*(?P<top>[0-9]+)|(?:只要|只取|仅要|仅取|只显示|只展示|返回|取)\\s*"
          "(?P<take>[0-9]+|[一两二三四五六七八九十百]+)\\s*(?:" +
          std::string(ROW_UNIT) + ")",
      Regex::ignorecase);
  return re;
}

const Regex& DESC_RE() {
  static const Regex re("降序|倒序|从高到低|从大到小|从多到少|最高|最多|最大|最好|排行|排名|top", Regex::ignorecase);
  return re;
}

const Regex& ASC_RE() {
  // Unlike DESC_RE, this pattern carries no ignorecase flag.
  static const Regex re("升序|正序|从低到高|从小到大|从少到多|最低|最少|最小|最差|倒数");
  return re;
}

const Regex& ORDER_FIELD_RE() {
  // The lazy label stops at the ordering word, so 按销售额降序 captures 销售额 and leaves 降序 to the
  // alternation.
  static const Regex re(
      "(?:按|以|根据|依据|用)\\s*(?P<label>[一-鿿A-Za-z0-9_()（）%\\.\\-]{1,40}?)\\s*"
      "(?:从高到低|从低到高|从大到小|从小到大|从多到少|从少到多|降序|升序|倒序|正序|排序|排列|排名)");
  return re;
}

const std::vector<CurrencyIntent>& CURRENCY_INTENT_PATTERNS() {
  // "canadian dollar" under CAD also contains "dollar", which the USD row lists too.
  static const std::vector<CurrencyIntent> table = {
      {"CAD", {"cad", "加元", "加币", "加拿大元", "canadian dollar"}},
      {"USD", {"usd", "美元", "美金", "美刀", "us dollar", "dollar"}},
      {"GBP", {"gbp", "英镑", "pound", "sterling"}},
      {"EUR", {"eur", "欧元", "euro"}},
      {"JPY", {"jpy", "日元", "日币", "日圆", "yen"}},
      {"CNY", {"cny", "rmb", "人民币", "人民幣"}},
  };
  return table;
}

}  // namespace detail
}  // namespace tessaro::askbrief
