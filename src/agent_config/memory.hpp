// The memory switch mirrored into the agent home's config.toml.
#pragma once
#include <cstdint>
#include <string_view>

#include "agent_config/agent_home_config.hpp"
#include "core/result.hpp"

namespace morvet {

// enabled in [memory] and the sync's log line.
SyncedKeys agent_memory_keys(bool enabled);

// Writes enabled in the [memory] table of the agent home's config.toml.
Status sync_agent_memory(std::string_view session_data_mode, bool enabled);

}  // namespace morvet
