// Moving an entry to the user's trash (the freedesktop trash on Linux).
#pragma once
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace morvet::platform {

// Moves the entry itself (a symbolic link, not its target) into the home trash, or into the volume's
// "$topdir/.Trash-$uid" when it lies on another file system, with its ".trashinfo" record. Never replaces
// an entry already in the trash. "could not move to Trash: {}" on failure. The entry is `name` in the
// folder open as `dir_fd` (so a folder on its path swapped for a link since it was opened takes nothing
// from elsewhere); `absolute` is where it lies, for its record and its volume.
Status move_to_trash(int dir_fd, const std::string& name, const std::filesystem::path& absolute);

}  // namespace morvet::platform
