#pragma once
// Stands in for the host's tessaro.keepa.config (the Keepa settings).

#include <filesystem>

namespace tessaro::host {

struct KeepaSettings {
  // Where Keepa jobs write their results.
  std::filesystem::path output_dir;
};

// The Keepa settings: results under "tessaro/keepa/output" in the user's data directory
// ($XDG_DATA_HOME, else ~/.local/share). OsError when neither XDG_DATA_HOME nor HOME gives
// a directory.
KeepaSettings load_settings();

}  // namespace tessaro::host
