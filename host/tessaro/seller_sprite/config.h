#pragma once
// Stands in for the host's tessaro.seller_sprite.config (the queue database location).

#include <filesystem>
#include <optional>

namespace tessaro::host {

// The queue database path: the override when one is set, else "tessaro/seller_sprite/
// queue.sqlite3" under the user's data directory ($XDG_DATA_HOME, else ~/.local/share).
// OsError when neither XDG_DATA_HOME nor HOME gives a directory.
std::filesystem::path resolve_queue_db_path();

// Replaces the default path for this process (nullopt restores it). Both functions may be
// called from several threads at once; the override is guarded.
void set_queue_db_path_override(std::optional<std::filesystem::path> path);

}  // namespace tessaro::host
