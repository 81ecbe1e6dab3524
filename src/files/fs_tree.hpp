// Editing a project's file tree: create a file or folder, rename, copy into a folder, move to the trash.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct TreeEntry {
  std::string relative_path;
  std::string name;
  bool is_dir = false;
};
void to_json(Json& j, const TreeEntry& e);

struct ResolvedProjectPath {
  std::filesystem::path root;  // canonical project folder
  std::filesystem::path path;  // root joined with the cleaned relative path (links not resolved)
  std::string cleaned;
  bool is_root() const;
};

Result<ResolvedProjectPath> resolve_project_relative(std::string_view project, std::string_view relative);
Result<std::string> validate_entry_name(std::string_view name);
TreeEntry tree_entry_for_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The name of a copy that takes nothing's place: the name itself, "{stem} copy{ext}", then
// "{stem} copy {n}{ext}" up to 999.
Result<std::string> choose_copy_name(const std::filesystem::path& folder, const std::string& name);

Result<TreeEntry> fs_tree_create(std::string_view project, std::string_view parent_relative, std::string_view name,
                                 bool folder);
Result<TreeEntry> fs_tree_rename(std::string_view project, std::string_view relative, std::string_view new_name);
Status fs_tree_trash(std::string_view project, std::string_view relative);
Result<TreeEntry> fs_tree_paste_copy(std::string_view project, std::string_view source_relative,
                                     std::string_view target_dir_relative);

}  // namespace morvet
