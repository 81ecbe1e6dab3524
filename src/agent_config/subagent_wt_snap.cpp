// Mirrors the subagent worktree-snapshot switch into the agent home's config.toml.
#include "agent_config/subagent_wt_snap.hpp"

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"

namespace morvet {

Status sync_agent_subagent_wt_snap(std::string_view session_data_mode, bool enabled) {
  const char* value = enabled ? "true" : "false";
  auto synced = sync_top_level_config_keys(session_data_mode, {{"subagent_worktree_snapshot_enabled", value}});
  if (!synced) return fail(synced.error());
  if (*synced) log::info("morvet_gui_lib::agent_subagent_wt_snap", "agent_subagent_wt_snap: synced {}={} \u2192 {}", "subagent_worktree_snapshot_enabled", value, (*synced)->string());
  return {};
}

}  // namespace morvet
