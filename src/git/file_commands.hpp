// One file of a project through git: its diff, its committed content, discarding it, deleting it, writing it.
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr size_t kMaxPatchBytes = 2097152;

// Errors only when git can't be started for the main run; every other failure is inside the result.
Result<Json> git_file_diff(std::string_view project_path, std::string_view path);
Result<Json> git_show_file(std::string_view project_path, std::string_view path);
Result<Json> git_checkout_file(std::string_view project_path, std::string_view path, bool confirm_untracked);
Json delete_project_file(std::string_view project_path, std::string_view path, bool confirm);
Json apply_file_patch(std::string_view project_path, std::string_view path, std::string_view content);

}  // namespace morvet
