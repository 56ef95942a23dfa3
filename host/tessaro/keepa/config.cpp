#include "tessaro/keepa/config.h"

#include "tessaro/common/errors.h"

#include <cstdlib>

namespace tessaro::host {

KeepaSettings load_settings() {
  std::filesystem::path data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    data_home = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw OsError("no user data directory: neither XDG_DATA_HOME nor HOME is set");
  }
  return KeepaSettings{.output_dir = data_home / "tessaro" / "keepa" / "output"};
}

}  // namespace tessaro::host
