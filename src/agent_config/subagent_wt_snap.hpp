// The subagent worktree-snapshot switch mirrored into the agent home's config.toml.
#pragma once
#include <cstdint>
#include <string_view>

#include "agent_config/agent_home_config.hpp"
#include "core/result.hpp"

namespace morvet {

// The top-level subagent_worktree_snapshot_enabled and the sync's log line.
SyncedKeys agent_subagent_wt_snap_keys(bool enabled);

// Writes subagent_worktree_snapshot_enabled at the top of the agent home's config.toml.
Status sync_agent_subagent_wt_snap(std::string_view session_data_mode, bool enabled);

}  // namespace morvet
