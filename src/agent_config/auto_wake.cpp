// Mirrors the auto-wake switch into the agent home's config.toml.
#include "agent_config/auto_wake.hpp"

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"

namespace morvet {

Status sync_agent_auto_wake(std::string_view session_data_mode, bool enabled) {
  const char* value = enabled ? "true" : "false";
  auto synced = sync_top_level_config_keys(session_data_mode, {{"auto_wake_enabled", value}});
  if (!synced) return fail(synced.error());
  if (*synced) log::info("morvet_gui_lib::agent_auto_wake", "agent_auto_wake: synced {}={} \u2192 {}", "auto_wake_enabled", value, (*synced)->string());
  return {};
}

}  // namespace morvet
