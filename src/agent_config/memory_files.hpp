// The agent's memory files: the memory root, which workspace folders belong to a folder, listing, search, deletion.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// The git query for a folder's origin is killed after this long.
inline constexpr std::chrono::milliseconds kMemoryGitTimeout{10000};

// Trimmed, backslashes made slashes, trailing slashes dropped ("/" stays), ASCII lower case.
std::string path_compare_key(std::string_view path);
// The path below `root` (component-wise), else the whole path; slashes only, invalid UTF-8 replaced.
std::string relative_slash_path(const std::filesystem::path& root, const std::filesystem::path& path);

struct MemoryPathKind {
  std::string kind;  // "global", "workspace", "index", "session" or "other"
  std::optional<std::string> workspace_slug;
};
MemoryPathKind classify_memory_path(std::string_view relative_path);

// "owner/repo" of a remote URL (scheme or short form), or nothing.
std::optional<std::string> remote_workspace_slug(std::string_view url);
// The folder slug of the working folder, then the three forms of its origin's owner/repo.
std::vector<std::string> workspace_slug_candidates(const std::filesystem::path& cwd);

struct MemoryFileEntry {
  std::string path;
  std::string name;
  std::string relative_path;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  std::string preview;
  std::string kind;
  std::optional<std::string> workspace_slug;
  bool matched = false;
};
void to_json(Json& j, const MemoryFileEntry& e);

struct MemoryListing {
  std::vector<MemoryFileEntry> entries;
  std::string memory_root;
  bool memory_root_exists = false;
  std::string zivo_home;
  std::optional<std::string> cwd;
  std::vector<std::string> workspace_slugs;
};
void to_json(Json& j, const MemoryListing& l);

// The global memory and the workspace folders that belong to `cwd` (all of them without one), sorted.
MemoryListing search_agent_memory(const std::optional<std::string>& cwd, std::string_view session_data_mode);

struct MemorySearchHit {
  std::string path;
  std::string name;
  std::string relative_path;
  std::string kind;
  std::optional<std::string> workspace_slug;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  std::string snippet;
  bool content_match = false;
  bool matched = false;
};
struct MemorySearchResult {
  std::vector<MemorySearchHit> hits;
  std::string memory_root;
  bool memory_root_exists = false;
  std::string zivo_home;
  std::optional<std::string> cwd;
  std::string query;
  uint64_t limit = 50;
  bool truncated = false;
  std::string search_kind = "keyword";
};
void to_json(Json& j, const MemorySearchResult& r);

// 50 when absent, 1 when 0, at most 50.
uint64_t normalize_memory_search_limit(std::optional<uint64_t> limit);
// Keyword search (ASCII case ignored) of the listed files' names, paths and first 256 KiB.
MemorySearchResult memory_search_task(std::optional<uint64_t> limit, std::string_view query,
                                      std::string_view session_data_mode, const std::optional<std::string>& cwd);

// Deletes one regular memory file inside the mode's memory root; gives its resolved path.
Result<std::string> delete_memory_file_task(std::string_view path, std::string_view session_data_mode);

}  // namespace morvet
