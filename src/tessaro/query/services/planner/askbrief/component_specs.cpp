// The permission-enumerated component fields a request may filter on, and the department
// names among them, whose numbers may be written in Arabic or Chinese numerals.

#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tessaro::askbrief::detail {

namespace {

std::optional<std::string> extract_department(std::string_view query) {
  return _extract_requested_department_value(query);
}

const Regex& numbered_department_shape() {
  static const Regex re("(项目)?([零〇一二三四五六七八九十百\\d]+)部");
  return re;
}

// The relative time phrases that may stand before a department's name (近30天, 上个月, 这周):
// no name of their own.
constexpr std::string_view RELATIVE_TIME_PHRASE =
    "(?:近|最近|过去)?\\d+(?:天|日|周|个月|月|季度|年)"
    "|(?:近|最近|过去)?[一二三四五六七八九十两]+(?:天|日|周|个月|月|季度|年)"
    "|[本上下今昨明去前这]个?(?:天|日|周|星期|礼拜|月|季度|年|半年)";

const Regex& time_word_shape() {
  static const Regex re("(?:本|上|下)?(?:月|周|季度|年)|近\\d+(?:天|日)");
  return re;
}

// Whether `value` as a whole is a time phrase: the time-word shape, or a relative time phrase
// that the noise prefix also strips. 上个月 in 分析上个月的数据 names no organisation, any
// more than 本月 does.
bool is_time_phrase(std::u32string_view value) {
  static const Regex relative("(?:" + std::string(RELATIVE_TIME_PHRASE) + ")");
  return time_word_shape().fullmatch(value) || relative.fullmatch(value);
}

// The Arabic digit of a Chinese digit, or 0 when `numeral` is none.
char arabic_digit(char32_t numeral) {
  for (const ChineseDigit& entry : CHINESE_DIGITS) {
    if (entry.numeral == numeral) return entry.digit;
  }
  return 0;
}

bool ends_with_stopword(std::string_view word) {
  for (std::string_view stopword : DEPARTMENT_SUFFIX_STOPWORDS) {
    if (word.ends_with(stopword)) return true;
  }
  return false;
}

}  // namespace

const Regex& cached_regex(std::string_view pattern, unsigned flags) {
  // Label patterns are made from the specs' label terms, which are fixed, so this holds a
  // few dozen patterns for the life of the process.
  static std::mutex mutex;
  static std::map<std::pair<std::string, unsigned>, std::unique_ptr<const Regex>, std::less<>> compiled;
  const std::lock_guard<std::mutex> lock(mutex);
  auto key = std::make_pair(std::string(pattern), flags);
  auto it = compiled.find(key);
  if (it == compiled.end()) {
    auto regex = std::make_unique<const Regex>(pattern, flags);
    it = compiled.emplace(std::move(key), std::move(regex)).first;
  }
  return *it->second;
}

const std::vector<EnumComponentSpec>& ENUM_COMPONENT_SPECS() {
  static const std::vector<EnumComponentSpec> specs = {
      {.field_name = "dept_name",
       .label_zh = "部门",
       .extract = &extract_department,
       .normalize = &_normalize_department_value,
       .reverse_lookup = true},
      {.field_name = "channel_name",
       .label_zh = "渠道",
       .label_terms = {"渠道", "channel", "channel_name"},
       .reverse_lookup = true},
      {.field_name = "country_name",
       .label_zh = "国家",
       .label_terms = {"国家", "站点", "country", "country_name"},
       .reverse_lookup = true},
      {.field_name = "brand_name",
       .label_zh = "品牌",
       .label_terms = {"品牌", "brand", "brand_name"},
       .reverse_lookup = true},
      {.field_name = "team_username",
       .label_zh = "销售",
       .label_terms = {"销售员", "销售负责人", "销售", "team_username"},
       .reverse_lookup = true},
      {.field_name = "develop_username",
       .label_zh = "开发",
       .label_terms = {"开发员", "开发负责人", "开发", "develop_username"},
       .reverse_lookup = true},
      {.field_name = "team_name",
       .label_zh = "销售小组",
       .label_terms = {"销售小组", "小组", "team_name"},
       .reverse_lookup = true},
      {.field_name = "large_team_name",
       .label_zh = "大组",
       .label_terms = {"大组", "large_team_name"},
       .reverse_lookup = true},
      {.field_name = "category", .label_zh = "品类", .label_terms = {"品类", "category"}},
      {.field_name = "amazon_cat", .label_zh = "平台类目", .label_terms = {"平台类目", "类目", "amazon_cat"}},
      {.field_name = "sell_sku",
       .label_zh = "渠道SKU",
       .label_terms = {"渠道sku", "卖家sku", "sell_sku", "sellsku"},
       .value_pattern = "[A-Za-z0-9]{2,}(?:-[A-Za-z0-9]{2,}){2,}"},
      {.field_name = "ed_sku",
       .label_zh = "公司SKU",
       .label_terms = {"公司sku", "ed_sku", "edsku"},
       .value_pattern = "[A-Z]{2,}[0-9]{4,}[A-Z0-9]*"},
      {.field_name = "model",
       .label_zh = "产品型号",
       .label_terms = {"产品型号", "型号", "model"},
       .value_pattern = "[A-Za-z]{2,}-[A-Za-z0-9]{2,}(?:-[A-Za-z0-9]{1,})*"},
      {.field_name = "pmc_code",
       .label_zh = "物控编码",
       .label_terms = {"物控编码", "物控码", "pmc_code", "pmc"},
       .value_pattern = "[0-9]{2,}\\.[0-9]{4,}"},
      {.field_name = "spu", .label_zh = "SPU", .label_terms = {"spu"}, .value_pattern = "[A-Z]{2,}-[0-9]{2,}"},
      {.field_name = "product_name",
       .label_zh = "产品名称",
       .label_terms = {"产品名称", "商品名称", "product_name"}},
  };
  return specs;
}

const Regex& ASIN_TOKEN_RE() {
  static const Regex re("(?<![0-9A-Za-z])[0-9A-Za-z]{9,20}(?![0-9A-Za-z])");
  return re;
}

const Regex& VALUE_SEPARATOR() {
  static const Regex re("\\s*(?:、|,|，|/|或)\\s*");
  return re;
}

const Regex& DEPARTMENT_NUMBER_RE() {
  static const Regex re("(?:项目)?[零〇一二三四五六七八九十百\\d]+部");
  return re;
}

// The copula is required: without one, 各部门的销售额 or 按部门看销售额 would read the words after
// 部门 as a department's name.
const Regex& DEPARTMENT_LABEL_RE() {
  static const Regex re("部门\\s*(?:为|是|=|：|:)\\s*([\\u4e00-\\u9fffA-Za-z0-9_-]{2,30})");
  return re;
}

const Regex& DEPARTMENT_ANALYSIS_RE() {
  static const Regex re("(?:分析|查询|获取|查看)\\s*([\\u4e00-\\u9fffA-Za-z0-9_-]{2,30}?)的(?:数据|情况)");
  return re;
}

const Regex& DEPARTMENT_WIDE_SUFFIX_RE() {
  static const Regex re("[一-鿿A-Za-z0-9]{1,6}部");
  return re;
}

const Regex& DEPARTMENT_NOISE_PREFIX_RE() {
  static const Regex re(
      "^(?:" + std::string(RELATIVE_TIME_PHRASE) +
      "|请|麻烦|帮我|帮忙|我想|我要|需要|查询|查一下|查下|查看|查|看看|看下|看|获取|拉取|统计|分析"
      "|对比|比较|汇总|导出|展示|给出|计算|一下|的|地|和|与|及|或|在|按|把|给)");
  return re;
}

std::string _normalize_department_value(std::string_view value) {
  const std::string key = _normalize_enum(value);
  const std::u32string text = to_u32(key);
  const auto shape = numbered_department_shape().fullmatch(text);
  if (!shape) return key;

  const std::u32string_view numerals = shape->view(2);
  std::string digits;
  const char first = arabic_digit(numerals.front());
  if (numerals.size() == 1 && first != 0) {
    digits.push_back(first);
  } else if (numerals == U"十") {
    digits = "10";
  } else if (numerals.size() == 2 && numerals[0] == U'十' && arabic_digit(numerals[1]) != 0) {
    digits = {'1', arabic_digit(numerals[1])};
  } else if (numerals.size() == 2 && numerals[1] == U'十' && first != 0) {
    digits = {first, '0'};
  } else {
    return key;
  }
  return shape->str(1) + digits + "部";
}

std::string _extract_requested_department_value(std::string_view query) {
  const std::u32string text = to_u32(query);
  const auto label = DEPARTMENT_LABEL_RE().search(text);
  if (const auto numbered = DEPARTMENT_NUMBER_RE().search(text)) {
    // 部门=运营一部 names 运营一部: a numbered part inside a labelled value ends the name there,
    // but does not replace it. One at the value's start (部门是九部的…) is the name itself.
    if (label && label->start(1) < numbered->start() && numbered->end() <= label->end(1)) {
      return to_utf8(std::u32string_view(text).substr(label->start(1), numbered->end() - label->start(1)));
    }
    return numbered->str();
  }
  if (label) return label->str(1);
  // A time phrase (本月, 上个月, 近30天) in the analysis form is no organisation; the last resort
  // still gets its turn.
  if (const auto analysis = DEPARTMENT_ANALYSIS_RE().search(text)) {
    if (!is_time_phrase(analysis->view(1))) return analysis->str(1);
  }
  return _extract_wide_suffix_department_value(query);
}

std::string _extract_wide_suffix_department_value(std::string_view query) {
  const std::u32string text = to_u32(query);
  for (const Match& match : DEPARTMENT_WIDE_SUFFIX_RE().find_all(text)) {
    std::u32string_view word = match.view();
    while (const auto noise = DEPARTMENT_NOISE_PREFIX_RE().match(word)) {
      if (noise->end() == 0) break;
      word.remove_prefix(noise->end());
    }
    if (word.size() < 2) continue;
    std::string candidate = to_utf8(word);
    if (!ends_with_stopword(candidate)) return candidate;
  }
  return {};
}

std::optional<std::string> department_named_in_full(std::string_view query, std::string_view requested,
                                                    const std::vector<std::string_view>& values) {
  if (!numbered_department_shape().fullmatch(to_u32(requested))) return std::nullopt;
  const std::string part = _normalize_enum(requested);
  const std::string text = _normalize_enum(query);
  std::optional<std::string> named;
  for (const std::string_view value : values) {
    const std::string whole = _normalize_enum(value);
    if (!whole.ends_with(part) || text.find(whole) == std::string::npos) continue;
    if (named) return std::nullopt;
    named.emplace(value);
  }
  return named;
}

}  // namespace tessaro::askbrief::detail
