// Mirrors the two-pass compaction switch into the agent home's config.toml.
#include "agent_config/two_pass_compaction.hpp"

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"

namespace morvet {

Status sync_agent_two_pass_compaction(std::string_view session_data_mode, bool enabled) {
  const char* value = enabled ? "true" : "false";
  auto synced = sync_top_level_config_keys(session_data_mode, {{"two_pass_compaction_enabled", value}});
  if (!synced) return fail(synced.error());
  if (*synced) log::info("morvet_gui_lib::agent_two_pass_compaction", "agent_two_pass_compaction: synced {}={} \u2192 {}", "two_pass_compaction_enabled", value, (*synced)->string());
  return {};
}

}  // namespace morvet
