// The subagents switch mirrored into the agent home's config.toml.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// Writes enabled in the [subagents] table of the agent home's config.toml.
Status sync_agent_subagents(std::string_view session_data_mode, bool enabled);

}  // namespace morvet
