// Keyword search over a project's file names and contents, for the quick-search box.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace morvet {

struct CodebaseHit {
  std::string path;
  std::string name;
  std::string relative_path;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  std::string snippet;
  bool content_match = false;
  std::optional<uint32_t> line;
};

struct CodebaseSearchResult {
  std::vector<CodebaseHit> hits;
  std::string project_path;
  bool project_path_exists = false;
  bool project_is_dir = false;
  std::string query;
  std::string mode;
  uint32_t limit = 50;
  bool truncated = false;
  std::string engine = "none";
  std::optional<std::string> soft_fail;
};

void to_json(Json& j, const CodebaseHit& h);
void to_json(Json& j, const CodebaseSearchResult& r);

// Content matches first, then by relative path ignoring ASCII case; stable.
void sort_codebase_hits(std::vector<CodebaseHit>& hits);

struct RgSearchOutcome {
  std::vector<CodebaseHit> hits;
  bool truncated = false;
};
// One hit per file from ripgrep run in `root`; nothing when rg is missing, killed or exits above 1.
std::optional<RgSearchOutcome> search_codebase_with_rg(const std::filesystem::path& root, const std::string& query,
                                                       uint32_t limit);

struct WalkOutcome {
  std::vector<CodebaseHit> hits;
  bool truncated = false;
  size_t examined = 0;
};
// The built-in breadth-first walk (hidden and dependency folders skipped, at most 8000 files examined);
// `mode` decides which matches are kept.
WalkOutcome walk_codebase(const std::filesystem::path& root, const std::string& query, const std::string& mode,
                          uint32_t limit, bool match_names, bool search_contents);

// "filename"/"name"/"path" → "name"; "content"/"body"/"text" → "content"; anything else → "all".
std::string normalize_search_mode(const std::optional<std::string>& mode);
// 50 when absent, 1 when 0, at most 100.
uint32_t normalize_search_limit(std::optional<uint64_t> limit);

// Never fails: unusable projects and blank queries come back as soft failures without hits.
CodebaseSearchResult search_project_codebase(const std::string& project_path, const std::string& query,
                                             const std::optional<std::string>& mode, std::optional<uint64_t> limit);

}  // namespace morvet
