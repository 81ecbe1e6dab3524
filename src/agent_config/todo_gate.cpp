// Mirrors the to-do gate's switch and firing limit into the agent home's config.toml.
#include "agent_config/todo_gate.hpp"

#include <algorithm>
#include <string>

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"

namespace morvet {

uint32_t todo_gate_fires_to_write(uint32_t setting) { return setting == 0 ? 3 : std::min<uint32_t>(setting, 20); }

Status sync_agent_todo_gate(std::string_view session_data_mode, bool enabled, uint32_t max_fires_per_prompt) {
  const char* value = enabled ? "true" : "false";
  const std::string fires = std::to_string(todo_gate_fires_to_write(max_fires_per_prompt));
  auto synced = sync_top_level_config_keys(session_data_mode,
                                           {{"todo_gate_enabled", value}, {"todo_gate_max_fires_per_prompt", fires}});
  if (!synced) return fail(synced.error());
  if (*synced) {
    log::info("morvet_gui_lib::agent_todo_gate",
              "agent_todo_gate: synced todo_gate_enabled={} todo_gate_max_fires_per_prompt={} \u2192 {}", value, fires,
              (*synced)->string());
  }
  return {};
}

}  // namespace morvet
