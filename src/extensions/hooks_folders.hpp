// The user and project hook folders as the hook panel sees them: the listing, and the folder a scope names.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct HookEntry {
  std::string name;
  std::string path;
  std::string scope;
  std::string kind;  // "dir" or "file"
  std::string ext;
  uint64_t size = 0;
  uint64_t mtimeMs = 0;
};
void to_json(Json& j, const HookEntry& e);

struct HooksListing {
  std::vector<HookEntry> hooks;
  std::string userDir;
  bool userDirExists = false;
  std::optional<std::string> projectDir;
  std::optional<bool> projectDirExists;
  std::optional<std::string> docsPath;
};
void to_json(Json& j, const HooksListing& l);

// The lower-cased extension after the last dot that is not the first character; "" otherwise.
std::string hook_file_ext(std::string_view name);
// User rows before project rows, then names compared with ASCII case folded, then paths.
bool hook_entry_precedes(const HookEntry& a, const HookEntry& b);
// One level of a folder's entries (hidden ones skipped), sorted; nothing when it cannot be read.
std::vector<HookEntry> scan_hooks_folder(const std::filesystem::path& folder, const std::string& scope);
// Both folders (the project's only when a non-blank project path is given) and the hooks guide.
HooksListing list_hooks(const std::optional<std::string>& project_path);

// The folder of a scope ("user" when blank): "unknown hooks scope: {}",
// "project path required for project hooks".
Result<std::filesystem::path> hooks_scope_folder(std::string_view scope, const std::optional<std::string>& project_path);
// Creates the scope's folder with its parents: "create hooks dir: {}" besides the scope errors.
Result<std::filesystem::path> ensure_hooks_folder(std::string_view scope, const std::optional<std::string>& project_path);
// The scope's folder when something is there (links followed), else
// "hooks folder not found: <dir> (use Create folder first)".
Result<std::filesystem::path> existing_hooks_folder(std::string_view scope, const std::optional<std::string>& project_path);

}  // namespace morvet
