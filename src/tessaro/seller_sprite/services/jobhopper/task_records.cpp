// What a worker reads back about one job (its stored request, account binding and task
// context) and the remote task id of a listing-analysis job.

#include "tessaro/common/errors.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

// The one row of `sql` (selecting by job id), read on a connection that is closed before the
// row is used; ValueError "任务不存在：<id>" when there is none.
sqlite::Row job_row(const std::filesystem::path& db_path, std::string_view sql, const std::string& job_id) {
  // The id is checked before any connection is opened, so a malformed id fails without touching
  // the database.
  detail::require_utf8("job_id", job_id);
  // `sql` must take job_id as its only parameter. Only the first matching row is kept.
  auto row = detail::_connect(db_path, [&](Connection& conn) { return conn.query_one(sql, job_id); });
  if (!row) detail::raise_missing_task(job_id);
  return std::move(*row);
}

}  // namespace

// Returns true only when exactly one row changed. That means the job is still running, owned by
// `execution_owner` and under the same assignment_generation. If the job was reclaimed or finished
// meanwhile, the call returns false and the id is not stored.
bool SellerSpriteJobHopper::save_listing_analysis_task_id(
    const SaveListingAnalysisTaskIdOptions& options) const {
  detail::require_utf8("job_id", options.job_id);
  detail::require_utf8("task_id", options.task_id);
  detail::require_utf8("execution_owner", options.execution_owner);
  return detail::_connect(db_path_, [&](Connection& conn) {
    return conn.run(
               "UPDATE seller_sprite_task_queue SET remote_task_id = ? WHERE job_id = ? AND status = "
               "'running' "
               "AND execution_owner = ? AND assignment_generation = ?",
               options.task_id, options.job_id, options.execution_owner, options.assignment_generation) == 1;
  });
}

std::optional<std::string> SellerSpriteJobHopper::get_listing_analysis_task_id(
    const std::string& job_id) const {
  const auto row =
      job_row(db_path_, "SELECT remote_task_id FROM seller_sprite_task_queue WHERE job_id = ?", job_id);
  // Column 0 is remote_task_id. Both NULL and an empty text mean no id.
  const sqlite::Value& value = row.at(0);
  if (std::holds_alternative<std::nullptr_t>(value)) return std::nullopt;
  std::string text = detail::as_text(value);
  if (text.empty()) return std::nullopt;
  return text;
}

SellerSpriteScenarioRequest SellerSpriteJobHopper::get_request(const std::string& job_id) const {
  const auto row =
      job_row(db_path_, "SELECT request_json FROM seller_sprite_task_queue WHERE job_id = ?", job_id);
  // A stored request that parses but is not an object, such as an array, is refused here before
  // from_dict sees it.
  const Json request = detail::parse_stored_json(detail::as_text(row.at(0)));
  if (!request.is_object()) throw TypeError("stored request is not a record");
  return SellerSpriteScenarioRequest::from_dict(request);
}

Json SellerSpriteJobHopper::get_task_account_binding(const std::string& job_id) const {
  const auto row =
      job_row(db_path_,
              "SELECT assigned_account, assigned_account_key, account_route, requested_account_id, "
              "requested_account_key FROM seller_sprite_task_queue WHERE job_id = ?",
              job_id);
  // The binding always holds both assigned fields, possibly null.
  Json binding = Json::object();
  binding["assigned_account"] = detail::value_to_json(row["assigned_account"]);
  binding["assigned_account_key"] = detail::value_to_json(row["assigned_account_key"]);
  // The requested account fields are added only for the user-binding route. For any other route
  // the binding has just the two assigned keys.
  if (detail::as_text(row["account_route"]) == ACCOUNT_ROUTE_USER_BINDING) {
    binding["account_route"] = std::string(ACCOUNT_ROUTE_USER_BINDING);
    binding["requested_account_id"] = detail::value_to_json(row["requested_account_id"]);
    binding["requested_account_key"] = detail::value_to_json(row["requested_account_key"]);
  }
  return binding;
}

Json SellerSpriteJobHopper::get_task_context(const std::string& job_id) const {
  const auto row =
      job_row(db_path_,
              "SELECT credential_scope, runtime_auth_required, expected_user_email, session_id, jwt "
              "FROM seller_sprite_task_queue WHERE job_id = ?",
              job_id);
  Json context = Json::object();
  context["credential_scope"] = detail::value_to_json(row["credential_scope"]);
  // The column is stored as an integer. NULL reads as 0, so the flag is true only for a stored
  // nonzero value.
  context["runtime_auth_required"] = detail::int_or_zero(row["runtime_auth_required"]) != 0;
  context["expected_user_email"] = detail::value_to_json(row["expected_user_email"]);
  context["session_id"] = detail::value_to_json(row["session_id"]);
  context["jwt"] = detail::value_to_json(row["jwt"]);
  return context;
}

}  // namespace tessaro::jobhopper
