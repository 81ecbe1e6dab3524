// Git's own worktree list (its porcelain form read into entries), revealing a path in the file manager.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct WorktreeEntry {
  std::string path;  // '/' separators, no trailing '/'
  std::optional<std::string> head;
  std::optional<std::string> branch;  // without "refs/heads/"; none when detached
  bool detached = false;
  bool is_main = false;  // the first entry: git lists the main worktree first
  bool locked = false;
  bool prunable = false;
};

// `git worktree list --porcelain` output, one entry per block in git's order; never fails.
std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text);
Json worktree_entry_json(const WorktreeEntry& e);

// The `git_worktrees_list` answer; an error only when git can't be started for the listing.
Result<Json> git_worktrees_list(std::string_view project_path);

// The path through the local path reader, then shown in the file manager: "empty path",
// "path not found: <path>".
Status reveal_path(std::string_view path);

}  // namespace morvet
