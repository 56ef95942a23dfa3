// What operators and the collection storage read of the queue: job listings, the feed of
// succeeded jobs, the shared-pool waiting list and the queue statistics. Nothing here writes.

#include "tessaro/common/errors.h"
#include "tessaro/seller_sprite/services/jobhopper/jobhopper_internal.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <map>

namespace tessaro::jobhopper {

using detail::Connection;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static constexpr const char* name = "tessaro.jobhopper";
  if (auto existing = spdlog::get(name)) return existing;
  try {
    return spdlog::stderr_logger_mt(name);
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get(name);  // registered meanwhile by another thread
  }
}

// The task status record of a listed row, or nullopt for a job whose stored request cannot
// be read: one such job must not hide every job listed after it, nor stop the feed's cursor
// for good. The log names the job so that an operator can repair or fail it.
std::optional<Json> listed_status(const std::filesystem::path& db_path, const sqlite::Row& row,
                                  std::optional<std::int64_t> position = std::nullopt) {
  const auto skip = [&](const Error& e) {
    logger()->warn("skipped job {} in a queue listing: its stored request cannot be read ({}: {})",
                   detail::as_text(row["job_id"]), e.kind(), e.what());
    return std::nullopt;
  };
  try {
    return detail::_row_to_status(db_path, row, position);
  } catch (const ValueError& e) {
    return skip(e);
  } catch (const TypeError& e) {
    return skip(e);
  } catch (const LookupError& e) {
    return skip(e);
  }
}

// The 29 job columns, each taken from the queue table aliased q.
const std::string& status_columns_of_q() {
  static const std::string columns = [] {
    std::string text = "q.";
    for (const char c : detail::STATUS_COLUMNS) {
      text += c;
      if (c == ' ') text += "q.";
    }
    return text;
  }();
  return columns;
}

// The queue positions of the queued jobs among `rows` (by row id), read in the rows' own
// transaction: one pass over the waiting jobs instead of one count per listed job. A position
// counts the queued jobs of the same scope and kind up to and including the job.
std::map<std::int64_t, std::int64_t> queue_positions(Connection& conn, const std::vector<sqlite::Row>& rows) {
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) {
    if (detail::as_text(row["status"]) == "queued") ids.push_back(row.integer("id"));
  }
  std::map<std::int64_t, std::int64_t> positions;
  detail::for_each_id_chunk(
      conn, ids, 0, [&](const std::string& markers, std::size_t first, std::size_t count) {
        auto statement = conn.prepare_uncached(
            "SELECT id, position FROM (SELECT id, "
            "COUNT(*) OVER (PARTITION BY queue_scope, task_kind ORDER BY id) AS position "
            "FROM seller_sprite_task_queue WHERE status = 'queued') WHERE id IN (" +
            markers + ")");
        for (std::size_t i = 0; i < count; ++i) {
          statement.bind(static_cast<int>(i + 1), ids[first + i]);
        }
        for (const auto& row : statement.fetch_all()) positions[row.integer("id")] = row.integer("position");
      });
  return positions;
}

}  // namespace

std::vector<Json> SellerSpriteJobHopper::list_tasks(const ListTasksOptions& options) const {
  detail::require_utf8("state", options.state);
  const std::int64_t limit = std::max<std::int64_t>(std::min<std::int64_t>(options.limit, 500), 1);
  const bool by_state = options.state && !options.state->empty();
  // Newest first; a page that loses rows to unreadable jobs is filled from the rows below it.
  static const std::string all_states =
      "SELECT " + std::string(detail::STATUS_COLUMNS) +
      " FROM seller_sprite_task_queue WHERE id < ? ORDER BY id DESC LIMIT ?";
  static const std::string one_state =
      "SELECT " + std::string(detail::STATUS_COLUMNS) +
      " FROM seller_sprite_task_queue WHERE status = ? AND id < ? ORDER BY id DESC LIMIT ?";
  std::vector<Json> tasks;
  std::int64_t below = std::numeric_limits<std::int64_t>::max();
  while (static_cast<std::int64_t>(tasks.size()) < limit) {
    const std::int64_t wanted = limit - static_cast<std::int64_t>(tasks.size());
    std::map<std::int64_t, std::int64_t> positions;
    const auto rows = detail::_connect(db_path_, [&](Connection& conn) {
      conn.exec("BEGIN");  // one snapshot for the rows and their positions; no write lock
      auto page = by_state ? conn.query_all(one_state, *options.state, below, wanted)
                           : conn.query_all(all_states, below, wanted);
      positions = queue_positions(conn, page);
      return page;
    });
    for (const auto& row : rows) {
      const auto id = row.integer("id");
      const auto position = positions.find(id);
      if (auto status = listed_status(
              db_path_, row,
              position == positions.end() ? std::nullopt : std::optional<std::int64_t>(position->second))) {
        tasks.push_back(std::move(*status));
      }
      below = id;
    }
    if (static_cast<std::int64_t>(rows.size()) < wanted) break;
  }
  return tasks;
}

std::vector<Json> SellerSpriteJobHopper::list_succeeded_for_collection_storage(
    const ListSucceededForCollectionStorageOptions& options) const {
  detail::require_utf8("cutover_at", options.cutover_at);
  const std::int64_t limit = std::max<std::int64_t>(std::min<std::int64_t>(options.limit, 1000), 1);
  static const std::string sql =
      "SELECT " + status_columns_of_q() +
      ", e.id AS collection_cursor FROM seller_sprite_collection_success_events AS e "
      "JOIN seller_sprite_task_queue AS q ON q.job_id = e.job_id "
      "WHERE q.status = 'succeeded' AND e.id > ? AND " +
      detail::_instant_sql("e.succeeded_at") + " >= ? ORDER BY e.id ASC LIMIT ?";
  std::vector<Json> items;
  const auto cutover = detail::_bound_seconds(options.cutover_at);
  if (!cutover) return items;  // no event lies at or after a time that cannot be read
  std::int64_t after = std::max<std::int64_t>(options.cursor, 0);
  // A page that loses rows to unreadable jobs is filled from the events after them, so the
  // last item's cursor moves past them.
  while (static_cast<std::int64_t>(items.size()) < limit) {
    const std::int64_t wanted = limit - static_cast<std::int64_t>(items.size());
    const auto rows = detail::_connect(
        db_path_, [&](Connection& conn) { return conn.query_all(sql, after, *cutover, wanted); });
    for (const auto& row : rows) {
      after = row.integer("collection_cursor");
      if (auto status = listed_status(db_path_, row)) {
        (*status)["collection_cursor"] = after;
        items.push_back(std::move(*status));
      }
    }
    if (static_cast<std::int64_t>(rows.size()) < wanted) break;
  }
  return items;
}

std::vector<std::string> SellerSpriteJobHopper::list_queued_shared_pool_job_ids() const {
  const auto rows = detail::_connect(db_path_, [&](Connection& conn) {
    return conn.query_all(
        "SELECT job_id FROM seller_sprite_task_queue WHERE status = 'queued' AND account_route = ? "
        "ORDER BY id ASC",
        ACCOUNT_ROUTE_SHARED_POOL);
  });
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(detail::as_text(row.at(0)));
  return ids;
}

Json SellerSpriteJobHopper::queue_status(const QueueStatusOptions& options) const {
  const std::string cutoff =
      detail::_seconds_ago_iso(std::max<std::int64_t>(options.stale_running_seconds, 0));
  // The oldest times are the earliest instants, whatever offsets the texts were written with
  // (a text that cannot be read as a time only when there is nothing else).
  const auto oldest = [](std::string_view column, std::string_view state) {
    const std::string instant = detail::_instant_sql(column);
    return "SELECT " + std::string(column) + " AS value FROM seller_sprite_task_queue WHERE status = '" +
           std::string(state) + "' AND " + std::string(column) + " IS NOT NULL ORDER BY " + instant +
           " IS NULL, " + instant + ", id LIMIT 1";
  };
  static const std::string oldest_queued = oldest("created_at", "queued");
  static const std::string oldest_running = oldest("started_at", "running");
  static const std::string stale =
      "SELECT COUNT(*) AS cnt FROM seller_sprite_task_queue WHERE status = 'running' "
      "AND started_at IS NOT NULL AND " +
      detail::_instant_sql("started_at") + " <= " + detail::_instant_sql("?");
  struct Reads {
    std::vector<sqlite::Row> groups;
    std::optional<sqlite::Row> oldest_queued;
    std::optional<sqlite::Row> oldest_running;
    std::optional<sqlite::Row> stale;
  };
  const Reads reads = detail::_connect(db_path_, [&](Connection& conn) {
    Reads r;
    r.groups = conn.query_all("SELECT status, COUNT(*) AS cnt FROM seller_sprite_task_queue GROUP BY status");
    r.oldest_queued = conn.query_one(oldest_queued);
    r.oldest_running = conn.query_one(oldest_running);
    r.stale = conn.query_one(stale, cutoff);
    return r;
  });
  Json by_state = Json::object();
  std::int64_t total = 0;
  for (const auto& row : reads.groups) {
    const std::int64_t count = detail::int_or_zero(row["cnt"]);
    by_state[detail::as_text(row["status"])] = count;
    total += count;
  }
  const auto value_of = [](const std::optional<sqlite::Row>& row) -> Json {
    return row ? detail::value_to_json((*row)["value"]) : Json(nullptr);
  };
  Json status = Json::object();
  status["db_path"] = db_path_.string();
  status["total"] = total;
  status["by_state"] = std::move(by_state);
  status["oldest_queued_at"] = value_of(reads.oldest_queued);
  status["oldest_running_started_at"] = value_of(reads.oldest_running);
  status["stale_running_count"] = reads.stale ? detail::int_or_zero((*reads.stale)["cnt"]) : 0;
  status["stale_running_cutoff"] = cutoff;
  return status;
}

}  // namespace tessaro::jobhopper
