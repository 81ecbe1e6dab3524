// Moving an entry to the user's trash (the freedesktop trash on Linux).
#pragma once
#include <filesystem>

#include "core/result.hpp"

namespace morvet::platform {

// Moves the entry itself (a symbolic link, not its target) into the home trash, or into the volume's
// "$topdir/.Trash-$uid" when it lies on another file system, with its ".trashinfo" record. Never replaces
// an entry already in the trash. "could not move to Trash: {}" on failure.
Status move_to_trash(const std::filesystem::path& absolute);

}  // namespace morvet::platform
