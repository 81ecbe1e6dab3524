// Files named relative to a project folder, and whole-file saves with a modification-time check.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr uint64_t kMaxSaveBytes = 2097152;

struct FileWriteResult {
  std::string relative_path;
  std::string absolute_path;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
};
void to_json(Json& j, const FileWriteResult& r);

// Canonical project folder, which must be a folder inside the path scope.
Result<std::filesystem::path> resolve_project_root(std::string_view project_path);

// Trim, drop leading "./", leading '/' and '\', backslashes to '/', trailing '/'. Never fails.
std::string normalize_relative_path(std::string_view relative);

// Lexical join of a relative path under the root; ".." and absolute components are refused.
Result<std::filesystem::path> join_project_relative(const std::filesystem::path& root, std::string_view relative);

// The joined path with links resolved must still lie under the (canonical) root, so a link below the
// project cannot lead a read or a write outside it.
Status check_within_root(const std::filesystem::path& root, const std::filesystem::path& joined);

// Replaces an existing regular file as a whole (temporary file in its folder, then a rename).
Result<FileWriteResult> save_file_atomic(const std::filesystem::path& path, const std::string& display_name,
                                         std::string_view content, std::optional<uint64_t> expected_mtime_ms);

}  // namespace morvet
