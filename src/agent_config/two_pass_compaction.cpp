// Mirrors the two-pass compaction switch into the agent home's config.toml.
#include "agent_config/two_pass_compaction.hpp"

#include <fmt/format.h>

#include <string>

namespace morvet {

SyncedKeys agent_two_pass_compaction_keys(bool enabled) {
  const std::string value = enabled ? "true" : "false";
  return {{{"", "two_pass_compaction_enabled", value}},
          "morvet_gui_lib::agent_two_pass_compaction",
          fmt::format("agent_two_pass_compaction: synced two_pass_compaction_enabled={}", value)};
}

Status sync_agent_two_pass_compaction(std::string_view session_data_mode, bool enabled) {
  return sync_agent_config_switches(session_data_mode, {agent_two_pass_compaction_keys(enabled)}, "write config: ");
}

}  // namespace morvet
