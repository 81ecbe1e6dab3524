// Mirrors the auto-wake switch into the agent home's config.toml.
#include "agent_config/auto_wake.hpp"

#include <fmt/format.h>

#include <string>

namespace morvet {

// Builds one unquoted top-level key write with its log line; the sync below passes that list to
// the shared config edit, so the shared mode writes nothing and a text already holding the value
// stays unwritten.
SyncedKeys agent_auto_wake_keys(bool enabled) {
  const std::string value = enabled ? "true" : "false";
  return {{{"", "auto_wake_enabled", value}},
          "morvet_gui_lib::agent_auto_wake",
          fmt::format("agent_auto_wake: synced auto_wake_enabled={}", value)};
}

Status sync_agent_auto_wake(std::string_view session_data_mode, bool enabled) {
  return sync_agent_config_switches(session_data_mode, {agent_auto_wake_keys(enabled)}, "write config: ");
}

}  // namespace morvet
