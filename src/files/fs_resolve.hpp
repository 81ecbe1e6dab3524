// Turning a path as the agent printed it into one existing file.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// Tries the path itself, the project, the folders beside the project and a bounded tree search. With
// `as_found`, also the path where the search found the file, its links not resolved.
Result<std::filesystem::path> resolve_agent_path(const std::optional<std::string>& project, std::string_view path,
                                                 std::filesystem::path* as_found = nullptr);

std::string fmt_path_not_found_error(const std::string& os_error);

}  // namespace morvet
