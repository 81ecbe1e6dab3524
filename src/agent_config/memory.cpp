// Mirrors the memory switch into the [memory] table of the agent home's config.toml.
#include "agent_config/memory.hpp"

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"

namespace morvet {

Status sync_agent_memory(std::string_view session_data_mode, bool enabled) {
  const char* value = enabled ? "true" : "false";
  auto synced = sync_section_config_key(session_data_mode, "memory", "enabled", value);
  if (!synced) return fail(synced.error());
  if (*synced) log::info("morvet_gui_lib::agent_memory", "agent_memory: synced [memory] enabled={} \u2192 {}", value, (*synced)->string());
  return {};
}

}  // namespace morvet
