#pragma once
// Stands in for the host's location of the user's data directory, under which its services
// keep their files.

#include <filesystem>

namespace tessaro::host {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. OsError when neither
// XDG_DATA_HOME nor HOME gives a directory.
std::filesystem::path user_data_home();

}  // namespace tessaro::host
