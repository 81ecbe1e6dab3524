// The one rule for links met while reading or writing below a folder: a link counts only when its
// target stays inside that folder.
#pragma once
#include <filesystem>

namespace morvet {

// True when the entry at `path` is no symbolic link, or is one whose target (every link followed) lies
// inside `root` (its links followed too). A link that leads nowhere, or that cannot be resolved, is
// false; a missing entry is true (nothing there to follow).
bool link_stays_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The same rule for every component from `root` down to `path`, so no folder on the way can be a link
// out of `root` either. A `path` that does not lie lexically below `root` is checked as one entry.
bool walk_stays_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace morvet
