// Mirrors the to-do gate's switch and firing limit into the agent home's config.toml.
#include "agent_config/todo_gate.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace morvet {

uint32_t todo_gate_fires_to_write(uint32_t setting) { return setting == 0 ? 3 : std::min<uint32_t>(setting, 20); }

SyncedKeys agent_todo_gate_keys(bool enabled, uint32_t max_fires_per_prompt) {
  const std::string value = enabled ? "true" : "false";
  const std::string fires = std::to_string(todo_gate_fires_to_write(max_fires_per_prompt));
  return {{{"", "todo_gate_enabled", value}, {"", "todo_gate_max_fires_per_prompt", fires}},
          "morvet_gui_lib::agent_todo_gate",
          fmt::format("agent_todo_gate: synced todo_gate_enabled={} todo_gate_max_fires_per_prompt={}", value, fires)};
}

Status sync_agent_todo_gate(std::string_view session_data_mode, bool enabled, uint32_t max_fires_per_prompt) {
  return sync_agent_config_switches(session_data_mode, {agent_todo_gate_keys(enabled, max_fires_per_prompt)},
                                    "write config: ");
}

}  // namespace morvet
