/*
 * Chooses the base directory for per-user data, preferring XDG_DATA_HOME and falling back to
 * HOME/.local/share.
 */
#include "tessaro/shared/user_data.h"

#include "tessaro/common/errors.h"

#include <cstdlib>

namespace tessaro::host {

std::filesystem::path user_data_home() {
  // An empty or relative XDG_DATA_HOME is ignored; only a value that starts with '/' is used.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  throw OsError("no user data directory: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace tessaro::host
