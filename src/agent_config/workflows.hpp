// The workflows switch mirrored into the agent home's config.toml.
#pragma once
#include <cstdint>
#include <string_view>

#include "agent_config/agent_home_config.hpp"
#include "core/result.hpp"

namespace morvet {

// The top-level workflows_enabled and the sync's log line.
SyncedKeys agent_workflows_keys(bool enabled);

// Writes workflows_enabled at the top of the private agent home's config.toml; nothing in "shared" mode.
Status sync_agent_workflows(std::string_view session_data_mode, bool enabled);

}  // namespace morvet
