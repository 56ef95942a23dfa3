// Tool-run records: the record of the MCP tool invocation that owns a job, written here on
// its own (the job's own transactions write it too) and read back.

#include "tessaro/common/errors.h"
#include "tessaro/common/record.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <sqlite3.h>

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

// Column list for the SELECT in get_mcp_run. Its names are the ones _row_to_mcp_run reads back, so
// a column added to the table must also be added here before a returned record can show it.
constexpr std::string_view MCP_RUN_COLUMNS =
    "job_id, user_email, scenario, mode, params_json, result_state, result_row_count, result_export_format, "
    "result_export_filename, result_export_job_id, error_json, created_at, started_at, finished_at, "
    "updated_at";

// Reads and updates both raise through here, so a missing record gives the same ValueError,
// carrying the job id, whichever call finds it.
[[noreturn]] void raise_missing_run(const std::string& job_id) {
  throw ValueError("MCP 调用记录不存在：" + job_id);
}

// Runs one update of the job's tool-run record; after the connection has closed, a count of
// changed rows other than one means the record does not exist.
template <class... Params>
void update_run(const std::filesystem::path& db_path, const std::string& job_id, std::string_view sql,
                const Params&... params) {
  // The job id is bound last, after the caller's parameters, so every SQL text passed in must end
  // with "WHERE job_id = ?". The value is the number of rows the statement changed.
  const std::int64_t changed =
      detail::_connect(db_path, [&](Connection& conn) { return conn.run(sql, params..., job_id); });
  // job_id is the table's primary key, so the count is 0 or 1. A count of 0 means no record
  // exists, for example when marking a job that create_mcp_run never wrote.
  if (changed != 1) raise_missing_run(job_id);
}

// Arrays, strings, numbers and null are refused as well, so the payload's members can be looked up
// by key afterwards.
void require_record(const Json& value, const char* what) {
  if (!value.is_object()) throw TypeError(std::string(what) + " must be a record");
}

}  // namespace

// Inserts the record in one connection and reads it back through get_mcp_run in another. The
// caller therefore gets the stored form: state queued, zero rows, and NULL export and time
// columns. A second call for the same job_id collides with the table's primary key.
Json SellerSpriteJobHopper::create_mcp_run(const SellerSpriteScenarioRequest& request,
                                           const std::string& user_email) const {
  detail::require_utf8("job_id", request.job_id);
  detail::require_utf8("scenario", request.scenario);
  detail::require_utf8("user_email", user_email);
  detail::require_request_depth(request);
  const std::string now = detail::_now_iso();
  detail::_connect(db_path_, [&](Connection& conn) {
    // Seven values fill INSERT_MCP_RUN's placeholders in order, and now fills both created_at and
    // updated_at.
    conn.run(detail::INSERT_MCP_RUN, request.job_id, user_email, request.scenario, DEFAULT_MCP_RUN_MODE,
             detail::stored_json(request.params), now, now);
  });
  return get_mcp_run(request.job_id);
}

Json SellerSpriteJobHopper::get_mcp_run(const std::string& job_id) const {
  detail::require_utf8("job_id", job_id);
  static const std::string sql =
      "SELECT " + std::string(MCP_RUN_COLUMNS) + " FROM seller_sprite_mcp_runs WHERE job_id = ?";
  const auto row = detail::_connect(db_path_, [&](Connection& conn) { return conn.query_one(sql, job_id); });
  if (!row) raise_missing_run(job_id);
  return detail::_row_to_mcp_run(*row);
}

// An existing record moves to running whatever its current state is. Only a missing record raises.
void SellerSpriteJobHopper::mark_mcp_run_running(const std::string& job_id) const {
  detail::require_utf8("job_id", job_id);
  const std::string now = detail::_now_iso();
  update_run(db_path_, job_id,
             "UPDATE seller_sprite_mcp_runs SET result_state = 'running', started_at = ?, updated_at = ? "
             "WHERE job_id = ?",
             now, now);
}

void SellerSpriteJobHopper::finish_mcp_run_success(const std::string& job_id, std::int64_t row_count,
                                                   const Json& export_payload) const {
  // These checks run before any database work, so a refused payload leaves the record unchanged.
  require_record(export_payload, "export_payload");
  detail::require_depth("export_payload", export_payload);
  detail::require_utf8("job_id", job_id);
  const std::string now = detail::_now_iso();
  // The run's own job_id is bound into result_export_job_id. error_json is cleared, so a run that
  // failed earlier and then succeeds shows no error. Format and filename go through export_member.
  update_run(
      db_path_, job_id,
      "UPDATE seller_sprite_mcp_runs SET result_state = 'succeeded', result_row_count = ?, "
      "result_export_format = ?, result_export_filename = ?, result_export_job_id = ?, error_json = NULL, "
      "finished_at = ?, updated_at = ? WHERE job_id = ?",
      row_count, detail::export_member(export_payload, "format"),
      detail::export_member(export_payload, "filename"), job_id, now, now);
}

void SellerSpriteJobHopper::finish_mcp_run_failed(const std::string& job_id,
                                                  const Json& error_payload) const {
  require_record(error_payload, "error_payload");
  detail::require_depth("error_payload", error_payload);
  detail::require_utf8("job_id", job_id);
  const std::string now = detail::_now_iso();
  // Serialized before update_run is entered. result_row_count and the export columns keep the
  // values they already held.
  const std::string error_json = detail::stored_json(error_payload);
  update_run(db_path_, job_id,
             "UPDATE seller_sprite_mcp_runs SET result_state = 'failed', error_json = ?, finished_at = ?, "
             "updated_at = ? WHERE job_id = ?",
             error_json, now, now);
}

namespace detail {

// Seven placeholders, in order: job_id, user_email, scenario, mode, params_json, created_at,
// updated_at. Every other column starts with a fixed value.
const std::string_view INSERT_MCP_RUN =
    "INSERT INTO seller_sprite_mcp_runs (job_id, user_email, scenario, mode, params_json, result_state, "
    "result_row_count, result_export_format, result_export_filename, result_export_job_id, error_json, "
    "created_at, started_at, finished_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, 'queued', 0, NULL, NULL, NULL, NULL, ?, NULL, NULL, ?)";

// Turns one payload member into a bindable SQLite value. An absent member or JSON null becomes
// NULL, and true/false become 1/0. Strings are checked for UTF-8 under the member's key. An
// unsigned integer above INT64_MAX (e.g. 2^63) raises RangeError, and floats stay doubles. Arrays
// and objects raise a DatabaseError with SQLITE_MISMATCH that names the JSON type.
sqlite::Value export_member(const Json& payload, std::string_view key) {
  const Json* value = find_member(payload, key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (value->is_string()) {
    require_utf8(key, value->get_ref<const std::string&>());
    return value->get<std::string>();
  }
  if (value->is_boolean()) return std::int64_t{value->get<bool>() ? 1 : 0};
  if (value->is_number_integer()) {
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw RangeError("integer_out_of_range");
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) return value->get<double>();
  throw sqlite::DatabaseError(
      "Error binding parameter: type '" + std::string(value->type_name()) + "' is not supported",
      SQLITE_MISMATCH, SQLITE_MISMATCH);
}

Json _row_to_mcp_run(const Row& row) {
  Json run = Json::object();
  run["job_id"] = as_text(row["job_id"]);
  run["user_email"] = as_text(row["user_email"]);
  run["scenario"] = as_text(row["scenario"]);
  run["mode"] = value_to_json(row["mode"]);
  run["params_json"] = parse_stored_json(as_text(row["params_json"]));
  run["result_state"] = as_text(row["result_state"]);
  run["result_row_count"] = int_or_zero(row["result_row_count"]);
  run["result_export_format"] = value_to_json(row["result_export_format"]);
  run["result_export_filename"] = value_to_json(row["result_export_filename"]);
  run["result_export_job_id"] = value_to_json(row["result_export_job_id"]);
  const sqlite::Value& error = row["error_json"];
  // Only non-empty text is parsed. NULL, an empty string or any non-text value reads as JSON null,
  // so a record with no error never reaches parse_stored_json.
  const bool has_error = std::holds_alternative<std::string>(error) && !std::get<std::string>(error).empty();
  run["error_json"] = has_error ? parse_stored_json(std::get<std::string>(error)) : Json(nullptr);
  run["created_at"] = value_to_json(row["created_at"]);
  run["started_at"] = value_to_json(row["started_at"]);
  run["finished_at"] = value_to_json(row["finished_at"]);
  run["updated_at"] = value_to_json(row["updated_at"]);
  return run;
}

}  // namespace detail

}  // namespace tessaro::jobhopper
