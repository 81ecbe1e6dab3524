// The two-pass compaction switch mirrored into the agent home's config.toml.
#pragma once
#include <cstdint>
#include <string_view>

#include "agent_config/agent_home_config.hpp"
#include "core/result.hpp"

namespace morvet {

// The top-level two_pass_compaction_enabled and the sync's log line.
SyncedKeys agent_two_pass_compaction_keys(bool enabled);

// Writes two_pass_compaction_enabled at the top of the agent home's config.toml.
Status sync_agent_two_pass_compaction(std::string_view session_data_mode, bool enabled);

}  // namespace morvet
