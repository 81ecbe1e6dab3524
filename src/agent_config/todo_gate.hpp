// The to-do gate's switch and firing limit mirrored into the agent home's config.toml.
#pragma once
#include <cstdint>
#include <string_view>

#include "agent_config/agent_home_config.hpp"
#include "core/result.hpp"

namespace morvet {

// The number written for the firing limit: 3 for 0, else the setting capped at 20.
uint32_t todo_gate_fires_to_write(uint32_t setting);

// The top-level todo_gate_enabled and todo_gate_max_fires_per_prompt, and the sync's log line.
SyncedKeys agent_todo_gate_keys(bool enabled, uint32_t max_fires_per_prompt);

// Writes todo_gate_enabled and todo_gate_max_fires_per_prompt at the top of the agent home's config.toml
// (one read, one write).
Status sync_agent_todo_gate(std::string_view session_data_mode, bool enabled, uint32_t max_fires_per_prompt);

}  // namespace morvet
