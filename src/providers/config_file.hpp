// The agent home's config.toml as a file: its folder, reading it, and the serialised whole-file writes and edits.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

Result<fs::path> ensure_agent_home_dir();
// The folder that is to hold `path`, created when missing.
Status ensure_parent(const fs::path& path);
// Whole-file replacement, serialised with the other writers of config.toml; mode 0600 (it holds keys).
Status write_config_file(const fs::path& path, std::string_view text);
// The file as text; missing or unreadable gives the empty text.
std::string read_config_text(const fs::path& path);
// Read-modify-write of config.toml in the one serialised edit cycle of the agent configuration, so
// two writers never lose each other's change. The edit returns the new text, or nullopt to leave the
// file alone; its error is returned and the file keeps its text. The edit may run twice.
Status edit_config_file(const fs::path& path,
                        const std::function<Result<std::optional<std::string>>(const std::string&)>& edit);

}  // namespace morvet
