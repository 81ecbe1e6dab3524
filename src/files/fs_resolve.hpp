// Turning a path as the agent printed it into one existing file.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// Tries the path itself, the project, the folders beside the project and a bounded tree search.
Result<std::filesystem::path> resolve_agent_path(const std::optional<std::string>& project, std::string_view path);

std::string fmt_path_not_found_error(const std::string& os_error);

}  // namespace morvet
