// Finding an outside program by its bare name: the per-user tool folders first, then PATH.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace morvet {

// The first regular file named `name` in ~/.local/bin, ~/.cargo/bin, ~/AppData/Roaming/npm,
// $ProgramFiles/GitHub CLI, /opt/homebrew/bin, /usr/local/bin, then each PATH entry (an empty entry is
// the current folder). Absent when PATH is unset: a workbench without PATH looks nothing up.
std::optional<std::filesystem::path> locate_tool(std::string_view name);

}  // namespace morvet
