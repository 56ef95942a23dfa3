#include "tessaro/seller_sprite/config.h"

#include "tessaro/common/errors.h"

#include <cstdlib>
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
    if (override_path()) return *override_path();
  }
  std::filesystem::path data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    data_home = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw OsError("no user data directory: neither XDG_DATA_HOME nor HOME is set");
  }
  return data_home / "tessaro" / "seller_sprite" / "queue.sqlite3";
}

void set_queue_db_path_override(std::optional<std::filesystem::path> path) {
  const std::lock_guard<std::mutex> lock(override_mutex);
  override_path() = std::move(path);
}

}  // namespace tessaro::host
