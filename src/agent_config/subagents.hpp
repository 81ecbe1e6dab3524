// The subagents switch mirrored into the agent home's config.toml.
#pragma once
#include <cstdint>
#include <string_view>

#include "agent_config/agent_home_config.hpp"
#include "core/result.hpp"

namespace morvet {

// enabled in [subagents] and the sync's log line.
SyncedKeys agent_subagents_keys(bool enabled);

// Writes enabled in the [subagents] table of the agent home's config.toml.
Status sync_agent_subagents(std::string_view session_data_mode, bool enabled);

}  // namespace morvet
