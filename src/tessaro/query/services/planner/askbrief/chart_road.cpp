// The chart-identifier road: a request that names a saved chart is answered with the one chart
// command to run, before any metadata is read.

#include "tessaro/common/regex.h"
#include "tessaro/common/text.h"
#include "tessaro/query/services/planner/askbrief/askbrief.h"
#include "tessaro/query/services/planner/askbrief/askbrief_internal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace tessaro::askbrief::detail {

namespace {

struct ActionWords {
  std::array<std::string_view, 7> words;
  std::string_view action;
};

// Tried in this order on the folded request; the first row with a word in it decides. Asking
// for SQL only wins over "不执行", and "不执行" over the bare "执行" it contains.
constexpr std::array<ActionWords, 6> ACTION_WORDS = {{
    {{"chart-doc"}, "document"},
    {{"api文档", "调用文档", "查询文档"}, "document"},
    {{"dry-run", "dry run"}, "dry_run"},
    {{"生成sql", "只生成sql", "仅生成sql"}, "dry_run"},
    {{"查询结构", "获取结构", "只看结构", "仅看结构", "不执行"}, "structure"},
    {{"数据", "结果", "执行", "分析", "导出", "落盘", "保存"}, "run"},
}};

struct ChartAction {
  std::string_view action;
  std::string_view third_word;
  std::string_view option;  // empty for none
  std::string_view disclosure_zh;
};

constexpr std::array<ChartAction, 4> CHART_ACTIONS = {{
    {"structure", "chart", "", "本次只获取图表保存的查询结构，不执行数据查询。"},
    {"run", "chart", "--run", "本次执行图表保存的全部查询，并合并返回结果。"},
    {"dry_run", "chart", "--dry-run", "本次只生成图表查询 SQL，不执行数据查询。"},
    {"document", "chart-doc", "", "本次生成图表查询 API 调用文档，不执行数据查询。"},
}};

const ChartAction& chart_action_row(std::string_view action) {
  for (const ChartAction& row : CHART_ACTIONS) {
    if (row.action == action) return row;
  }
  return CHART_ACTIONS.front();
}

bool is_standard_uuid(std::u32string_view identifier) {
  return STANDARD_UUID_PATTERN().fullmatch(identifier).has_value();
}

// A word after a chart word only names a chart when it looks like an identifier: a standard
// UUID, or a run holding a digit. Without this, "图表 amazon销售额" and "a chart comparing
// sales" would send a data request down the chart road with "amazon" or "comparing" for a
// chart. Identifiers go into a shell command unquoted, so they must be ASCII as well.
bool names_a_chart(std::u32string_view identifier) {
  const bool ascii = std::all_of(identifier.begin(), identifier.end(), [](char32_t c) { return c < 0x80; });
  if (!ascii) return false;
  if (is_standard_uuid(identifier)) return true;
  return std::any_of(identifier.begin(), identifier.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
}

Json chart_model_view() {
  Json view = Json::object();
  view["dataset_name_zh"] = "图表保存查询";
  view["dimensions"] = Json::array();
  view["metrics"] = Json::array();
  view["platform_semantic_members"] = Json::array();
  view["platform_filter_state"] = "not_requested";
  view["clarification_reason_codes"] = Json::array();
  view["clarification_messages_zh"] = Json::array();
  view["next_action"] = "run_chart_query";
  return view;
}

Json answer_contract(Json disclosures, Json forbidden) {
  Json answer = Json::object();
  answer["required_disclosures_zh"] = std::move(disclosures);
  answer["forbidden_outputs_zh"] = std::move(forbidden);
  answer["technical_identifiers_user_visible"] = false;
  answer["user_visible_language"] = "zh-CN";
  return answer;
}

Json chart_contract(std::string_view status, Json view, Json answer, Json execution) {
  Json contract = Json::object();
  contract["contract"] = MODEL_CONTRACT;
  contract["query_mode"] = "chart_uuid";
  contract["data_state"] = "not_required";
  contract["metadata_source"] = "";
  contract["metadata_version"] = "";
  contract["status"] = status;
  contract["model_view"] = std::move(view);
  contract["answer_contract"] = std::move(answer);
  contract["execution_ref"] = std::move(execution);
  return contract;
}

}  // namespace

std::vector<std::string> _extract_chart_uuids(std::string_view query) {
  const std::string normalized = nfkc(query);
  if (normalized.find("图表") == std::string::npos &&
      casefold(normalized).find("chart") == std::string::npos) {
    return {};
  }
  const std::u32string text = to_u32(normalized);
  const Subject subject(text);
  std::vector<std::string> found;
  CHART_REFERENCE_PATTERN().scan(subject, [&](const Match& m) {
    if (names_a_chart(m.view(1))) found.push_back(m.str(1));
    return true;
  });
  STANDARD_UUID_PATTERN().scan(subject, [&](const Match& m) {
    found.push_back(m.str());
    return true;
  });
  return _deduplicate(found);
}

std::string_view _chart_action(std::string_view query) {
  const std::string folded = casefold(nfkc(query));
  for (const ActionWords& row : ACTION_WORDS) {
    for (std::string_view word : row.words) {
      if (!word.empty() && folded.find(word) != std::string::npos) return row.action;
    }
  }
  return "structure";
}

Json _build_chart_query_contract(std::string_view query, const std::vector<std::string>& chart_uuids) {
  Json view = chart_model_view();
  Json execution = Json::object();
  execution["user_visible"] = false;

  if (chart_uuids.size() != 1) {
    view["clarification_reason_codes"] = Json::array({"chart_uuid_identity"});
    view["clarification_messages_zh"] = Json::array({"检测到多个图表 UUID，需要确认本次只查询其中一个。"});
    view["next_action"] = "clarify_chart_uuid";
    execution["chart_uuid_candidates"] = chart_uuids;
    return chart_contract("clarify_required", std::move(view),
                          answer_contract(Json::array({"需要说明检测到多个图表 UUID。"}),
                                          Json::array({"不得静默选择其中一个图表 UUID 执行。"})),
                          std::move(execution));
  }

  const std::string& uuid = chart_uuids.front();
  const ChartAction& action = chart_action_row(_chart_action(query));
  std::string command = "tessaro query ";
  command += action.third_word;
  command += " --uuid ";
  command += uuid;
  if (!action.option.empty()) {
    command += ' ';
    command += action.option;
  }
  command += " --pretty";

  execution["chart_uuid"] = uuid;
  execution["chart_action"] = action.action;
  execution["query_command"] = std::move(command);
  execution["run"] = action.action == "run";
  execution["dry_run"] = action.action == "dry_run";
  return chart_contract(
      "planned", std::move(view),
      answer_contract(Json::array({action.disclosure_zh,
                                   "图表包含多条查询时必须遍历全部查询，并按 _query_index 区分来源。",
                                   "查询范围受当前认证账号权限约束。"}),
                      Json::array({"不得把图表 UUID 查询改写为普通数据集查询。",
                                   "不得只读取第一条查询后把局部结果表述为完整图表结果。",
                                   "不得在本地累加明细行替代服务端返回的小计或总计。"})),
      std::move(execution));
}

}  // namespace tessaro::askbrief::detail
