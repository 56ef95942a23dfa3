/*
 * Resolves the queue database path: an override for the whole process, guarded by one mutex, takes
 * precedence over the default under the user's data directory.
 */
#include "tessaro/seller_sprite/config.h"

#include "tessaro/shared/user_data.h"

#include <mutex>

namespace tessaro::host {

namespace {

std::mutex override_mutex;
std::optional<std::filesystem::path>& override_path() {
  static std::optional<std::filesystem::path> path;
  return path;
}

}  // namespace

std::filesystem::path resolve_queue_db_path() {
  {
    const std::lock_guard<std::mutex> lock(override_mutex);
    // The lock is released before user_data_home is called, so the default lookup runs unlocked.
    if (override_path()) return *override_path();
  }
  return user_data_home() / "tessaro" / "seller_sprite" / "queue.sqlite3";
}

void set_queue_db_path_override(std::optional<std::filesystem::path> path) {
  const std::lock_guard<std::mutex> lock(override_mutex);
  override_path() = std::move(path);
}

}  // namespace tessaro::host
