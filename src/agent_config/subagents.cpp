// Mirrors the subagents switch into the [subagents] table of the agent home's config.toml.
#include "agent_config/subagents.hpp"

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"

namespace morvet {

Status sync_agent_subagents(std::string_view session_data_mode, bool enabled) {
  const char* value = enabled ? "true" : "false";
  auto synced = sync_section_config_key(session_data_mode, "subagents", "enabled", value);
  if (!synced) return fail(synced.error());
  if (*synced) log::info("morvet_gui_lib::agent_subagents", "agent_subagents: synced [subagents] enabled={} \u2192 {}", value, (*synced)->string());
  return {};
}

}  // namespace morvet
