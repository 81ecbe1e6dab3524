// The per-user application data folder of the platform.
#pragma once
#include <filesystem>
#include <optional>

namespace morvet::platform {

// On Linux: $XDG_DATA_HOME when set and absolute, else ~/.local/share, where ~ is HOME when set and
// non-empty, else the home of the current user's entry in the user database. None when no home is known.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace morvet::platform
