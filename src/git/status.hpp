// Git's porcelain status records, their kind words, the repository path helpers and the status command.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr size_t kMaxGitFiles = 2000;

struct StatusRecord {
  char x = ' ';
  char y = ' ';
  std::string path;
  std::optional<std::string> original_path;
};

// Reads `status --porcelain=v1 -z` output; a rename or copy takes its original path from the next field.
std::vector<StatusRecord> parse_status_records(std::string_view output,
                                               const std::function<std::string(std::string_view)>& normalize);
std::string git_status_kind(char x, char y);
std::string join_repo_path(std::string_view root, std::string_view relative);
std::string path_file_name(std::string_view path);

// The folder checks every status-like command starts with: "empty path", "project not a directory",
// "project root is not a trusted project", then the git checks. The resolved folder on success.
Result<std::string> checked_git_project(std::string_view project_path);

// The `git_status` result; an error only when git can't be started for the status run.
Result<Json> git_status(std::string_view project_path);

}  // namespace morvet
