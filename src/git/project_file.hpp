// Turning the front-end's project folder and file path into a file inside the project.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

struct ProjectFilePath {
  std::filesystem::path root;      // canonical project folder
  std::string relative;            // '/'-separated, never empty or "."
  std::filesystem::path absolute;  // the file on disk; a link that is the target itself stays a link
};

// The gate of the commands that change a file. Beyond the lexical rules, the deepest existing folder of
// the target is canonicalised and must lie under the root, so a link to a folder outside cannot lead there.
Result<ProjectFilePath> resolve_project_file(std::string_view project_path, std::string_view file_path);

struct GitFilePath {
  std::string project;   // the project folder as resolved, not canonicalised
  std::string git_path;  // handed to git as given when relative ("./src/a.rs" stays so)
};

// The looser rule of the read-only git commands: the git path is taken as written, but it still has to
// name something under the project (links resolved up to the file itself).
Result<GitFilePath> project_relative_path(std::string_view project_path, std::string_view file_path);

// The path with its deepest existing folder canonicalised and the rest taken lexically; the last
// component is kept as it is, so a link there is not followed.
std::filesystem::path anchor_existing_parent(const std::filesystem::path& p);

}  // namespace morvet
