// The agent CLI's worktree list: its entries read from the CLI's JSON or table, and the list command's answer.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct CliWorktreeEntry {
  std::string id, name, path;
  std::optional<std::string> branch, status, kind, repo_name, source_repo, head;
  bool path_ok = false;
};
Json cli_worktree_entry_json(const CliWorktreeEntry& e);
// Nothing when the text holds no '{' or '['; an error "invalid cli worktree list JSON: …" when it can't be read.
Result<std::optional<std::vector<CliWorktreeEntry>>> parse_cli_worktree_json(std::string_view text,
                                                                             std::string_view home);
std::vector<CliWorktreeEntry> parse_cli_worktree_table(std::string_view text, std::string_view home);
std::string worktree_display_name(std::string_view label, std::string_view path);
bool is_time_token(std::string_view token);

// A repository filter that starts with '-', holds a NUL or is 257 bytes or longer is refused before any run.
Json cli_worktrees_list(bool all, const std::optional<std::string>& repo, const CliCaptured& run,
                        std::string_view home);

}  // namespace morvet
