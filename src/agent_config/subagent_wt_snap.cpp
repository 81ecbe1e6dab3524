// Mirrors the subagent worktree-snapshot switch into the agent home's config.toml.
#include "agent_config/subagent_wt_snap.hpp"

#include <fmt/format.h>

#include <string>

namespace morvet {

SyncedKeys agent_subagent_wt_snap_keys(bool enabled) {
  const std::string value = enabled ? "true" : "false";
  return {{{"", "subagent_worktree_snapshot_enabled", value}},
          "morvet_gui_lib::agent_subagent_wt_snap",
          fmt::format("agent_subagent_wt_snap: synced subagent_worktree_snapshot_enabled={}", value)};
}

Status sync_agent_subagent_wt_snap(std::string_view session_data_mode, bool enabled) {
  return sync_agent_config_switches(session_data_mode, {agent_subagent_wt_snap_keys(enabled)}, "write config: ");
}

}  // namespace morvet
