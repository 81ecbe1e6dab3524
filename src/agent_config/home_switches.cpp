// The switches a spawn writes into the agent home's config.toml, in one edit.
#include "agent_config/home_switches.hpp"

#include "agent_config/auto_wake.hpp"
#include "agent_config/memory.hpp"
#include "agent_config/prefs.hpp"
#include "agent_config/subagent_wt_snap.hpp"
#include "agent_config/subagents.hpp"
#include "agent_config/todo_gate.hpp"
#include "agent_config/two_pass_compaction.hpp"

#include <atomic>

namespace morvet {

namespace {

// Whether the last edit of the switches left them unwritten.
std::atomic<bool> g_switches_unwritten{false};

}  // namespace

bool agent_home_switches_unwritten() { return g_switches_unwritten.load(); }

Status sync_agent_home_switches(std::string_view mode, const AgentHomeSwitches& s) {
  if (is_shared_session_mode(mode)) return {};
  std::vector<SyncedKeys> syncs;
  std::optional<AgentPermissionMode> permission;
  if (s.permission_policy) {
    permission = agent_permission_mode_for(*s.permission_policy);
    syncs.push_back(agent_prefs_keys(*permission));
  }
  syncs.insert(syncs.end(), s.also.begin(), s.also.end());
  syncs.push_back(agent_subagents_keys(s.subagents));
  syncs.push_back(agent_memory_keys(s.memory));
  syncs.push_back(agent_todo_gate_keys(s.todo_gate, s.todo_gate_max_fires_per_prompt));
  syncs.push_back(agent_subagent_wt_snap_keys(s.subagent_worktree_snapshot));
  syncs.push_back(agent_auto_wake_keys(s.auto_wake));
  syncs.push_back(agent_two_pass_compaction_keys(s.two_pass_compaction));
  if (auto st = sync_agent_config_switches(mode, syncs, "write config: "); !st) {
    // Held back (another program was writing the file) or failed: the next connect writes them.
    g_switches_unwritten = true;
    return st;
  }
  g_switches_unwritten = false;
  if (permission) return write_agent_claude_settings(*permission);
  return {};
}

}  // namespace morvet
