// The auto-wake switch mirrored into the agent home's config.toml.
#pragma once
#include <cstdint>
#include <string_view>

#include "agent_config/agent_home_config.hpp"
#include "core/result.hpp"

namespace morvet {

// The top-level auto_wake_enabled and the sync's log line.
SyncedKeys agent_auto_wake_keys(bool enabled);

// Writes auto_wake_enabled at the top of the agent home's config.toml.
Status sync_agent_auto_wake(std::string_view session_data_mode, bool enabled);

}  // namespace morvet
