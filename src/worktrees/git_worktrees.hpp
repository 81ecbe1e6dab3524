// Git worktrees for agents: add, remove, prune and compare, and the checks they share.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace morvet {

// Path keys fold ASCII case only where the file system usually does (macOS, Windows).
#if defined(__APPLE__) || defined(_WIN32)
inline constexpr bool kWorktreePathsFoldCase = true;
#else
inline constexpr bool kWorktreePathsFoldCase = false;
#endif

// The project folder (resolved local path) of a worktree command, or "empty path",
// "project not a directory", "git not available", "not a git repository".
Result<std::string> check_git_project(std::string_view project_path);
// Trimmed stderr, else trimmed stdout, cut to `limit` characters; `fallback` when both are empty.
std::string git_failure_text(const ProcessOutput& out, size_t limit, std::string_view fallback);

std::string worktree_path_key(std::string_view path);
bool same_worktree_path(std::string_view a, std::string_view b);

Result<std::string> validate_worktree_name(std::string_view raw);
// Nothing when blank.
Result<std::optional<std::string>> validate_start_point(const std::optional<std::string>& raw);
// "sibling" (trimmed, any case) or "cli".
std::string settle_worktree_layout(const std::optional<std::string>& layout);
Result<std::string> compute_worktree_path(std::string_view layout, std::string_view main_path, std::string_view name);

Result<Json> git_worktree_add(std::string_view project_path, std::string_view name,
                              const std::optional<std::string>& start_point, const std::optional<std::string>& layout);
Result<Json> git_worktree_remove(std::string_view project_path, std::string_view worktree_path, bool force);

// Nothing when blank; else the checked text.
Result<std::optional<std::string>> validate_max_age(const std::optional<std::string>& raw);
Result<std::vector<std::string>> build_prune_args(std::string_view project, bool dry_run, bool force,
                                                  const std::optional<std::string>& max_age);
size_t count_pruned_lines(std::string_view report);
Result<Json> git_worktree_gc(std::string_view project_path, bool dry_run, bool force,
                             const std::optional<std::string>& max_age);

struct NameStatusEntry {
  std::string status;
  std::string path;
  std::optional<std::string> old_path;
};
std::vector<NameStatusEntry> parse_name_status(std::string_view text);
std::optional<std::string> git_common_dir(std::string_view worktree);
std::optional<std::string> git_verify_ref(std::string_view worktree, std::string_view ref);
std::optional<std::string> resolve_compare_ref(std::string_view worktree, const std::optional<std::string>& branch);
// Unavailable comparisons are results; an error only when the difference run cannot start.
Result<Json> git_worktree_compare(std::string_view base_path, std::string_view other_path,
                                  const std::optional<std::string>& base_branch,
                                  const std::optional<std::string>& other_branch);

}  // namespace morvet
