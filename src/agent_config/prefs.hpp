// The permission policy in force mirrored into the agent home (config.toml and .claude/settings.json).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_config/agent_home_config.hpp"
#include "core/result.hpp"

namespace morvet {

// The agent's permission mode for a policy: the config.toml text, the yolo flag and the defaultMode
// of agent-home/.claude/settings.json.
struct AgentPermissionMode {
  std::string_view permission_mode;
  bool yolo = false;
  std::string_view default_mode;
};
AgentPermissionMode agent_permission_mode_for(std::string_view policy_text);

// permission_mode (quoted) and yolo in [ui], and the sync's log line.
SyncedKeys agent_prefs_keys(const AgentPermissionMode& m);
// Replaces agent-home/.claude/settings.json with the mode's defaultMode; a link to the user's own
// settings gets only permissions.defaultMode set in its object (anything else is left as it is, an error).
Status write_agent_claude_settings(const AgentPermissionMode& m);

// Writes permission_mode and yolo into [ui] of the agent home's config.toml, with `also`'s keys in the
// same edit, and replaces agent-home/.claude/settings.json with the matching defaultMode; nothing in
// "shared" mode.
Status sync_agent_prefs(std::string_view session_data_mode, std::string_view policy_text,
                        const std::vector<SyncedKeys>& also = {});

}  // namespace morvet
