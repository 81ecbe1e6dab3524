// The switches a spawned agent reads from the agent home's config.toml, written in one edit.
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
  // Other syncs' keys that go in the same edit, after the permission keys (the route's pins).
  std::vector<SyncedKeys> also;
};

// The keys of the permission, subagents, memory, to-do gate, subagent worktree snapshot, auto-wake
// and two-pass compaction syncs in one edit of config.toml, then the permission sync's settings.json;
// nothing in the shared mode. The other writers of the file (the user's editor, the agent CLI) meet
// one cycle of it, not seven.
Status sync_agent_home_switches(std::string_view session_data_mode, const AgentHomeSwitches& switches);

// Whether the last of those edits left the switches unwritten (held back while another program wrote the
// file, or failed): a connect that spawns no agent then writes them with its permission sync.
bool agent_home_switches_unwritten();

}  // namespace morvet
