// Files named relative to a project folder, and whole-file saves with a modification-time check.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/open_inside.hpp"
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

// Where a save goes: `rel` below the folder `root`, links on the way as `links` allows (see open_inside);
// the reply names `display_name` and `reply_path`.
struct SaveTarget {
  std::filesystem::path root;
  std::filesystem::path rel;
  InsideLinks links = InsideLinks::Refuse;
  std::string display_name;
  std::filesystem::path reply_path;
};

// Replaces an existing regular file as a whole (temporary file in its folder, then a rename), by
// descriptor: the file is opened below the root and judged first (a regular file, no private file by
// place or identity), then replaced in its folder entered without a link, only while its name there still
// holds what was judged.
Result<FileWriteResult> save_file_atomic(const SaveTarget& target, std::string_view content,
                                         std::optional<uint64_t> expected_mtime_ms);

}  // namespace morvet
