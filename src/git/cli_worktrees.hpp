// The agent CLI's worktree database: the timed CLI runs, the readers of what the CLI prints (key-value
// lines, statistics, paths), and the database commands' answers; the worktree list is in cli_worktree_list.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// The CLI runs take a CliCaptured (agent_env/cli_run.hpp): tests hand in a runner with a short wait.

inline constexpr uint64_t kWorktreeDbLimitSecs = 45;
inline constexpr uint64_t kWorktreeListLimitSecs = 15;

bool is_worktree_db_unsupported(std::string_view first, std::string_view second);
// "key: value" with the key lowered, '_' as blank, blanks collapsed and leading "*", "-", "•" dropped.
std::optional<std::pair<std::string, std::string>> parse_key_value_line(std::string_view line);
// The first run of ASCII digits as a number; nothing when there is none or it does not fit.
std::optional<uint64_t> first_integer(std::string_view text);

struct WorktreeDbStats {
  std::optional<uint64_t> total, alive, dead;
  std::optional<std::string> db_size;
  std::optional<uint64_t> db_size_bytes;
  bool empty() const { return !total && !alive && !dead && !db_size && !db_size_bytes; }
};
void apply_stat_field(WorktreeDbStats& stats, std::string_view key, std::string_view value);
std::optional<uint64_t> parse_size_bytes(std::string_view text);
std::optional<WorktreeDbStats> read_stats_json(std::string_view text);
WorktreeDbStats read_stats_text(std::string_view text);
std::optional<std::string> format_stats_summary(const WorktreeDbStats& stats);
Json stats_to_json(const WorktreeDbStats& stats);

bool is_path_like(std::string_view text);
std::string normalize_cli_path(std::string_view text, std::string_view home);

Json cli_worktree_db_rebuild(const CliCaptured& run);
Json cli_worktree_db_stats(const CliCaptured& run);
Json cli_worktree_db_path(const CliCaptured& run, std::string_view home);

}  // namespace morvet
