// The settings mirrored into the agent home's config.toml: each sync's keys and log line, and the
// spawn's switches written in one edit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/agent_home_config.hpp"
#include "core/result.hpp"

namespace morvet {

// What one sync sets and says: its keys in order and its info line (the path follows " → ").
struct SyncedKeys {
  std::vector<ConfigKeyWrite> keys;
  std::string log_target;
  std::string log_line;
};

// The syncs' keys set in one edit of the mode's private config.toml (nothing in the shared mode), then
// each sync's line logged. A text that holds every key already is not written. Errors as
// sync_agent_config_keys gives them.
Status sync_agent_config_switches(std::string_view session_data_mode, const std::vector<SyncedKeys>& syncs,
                                  std::string_view write_error_prefix);

// The switches an agent process reads from the agent home when it starts.
struct AgentHomeSwitches {
  std::optional<std::string> permission_policy;  // with it, the permission sync too (.claude/settings.json)
  bool subagents = false;
  bool memory = false;
  bool todo_gate = false;
  uint32_t todo_gate_max_fires_per_prompt = 0;
  bool subagent_worktree_snapshot = false;
  bool auto_wake = false;
  bool two_pass_compaction = false;
};

// The keys of the permission, subagents, memory, to-do gate, subagent worktree snapshot, auto-wake
// and two-pass compaction syncs in one edit of config.toml, then the permission sync's settings.json;
// nothing in the shared mode. The other writers of the file (the user's editor, the agent CLI) meet
// one cycle of it, not seven.
Status sync_agent_home_switches(std::string_view session_data_mode, const AgentHomeSwitches& switches);

}  // namespace morvet
