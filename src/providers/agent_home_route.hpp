// The agent home made ready for the chosen route: its login file, and the compat pins of a private home.
#pragma once
#include <optional>

#include "agent_config/agent_home_config.hpp"

namespace morvet {

// The official route gets the CLI login copied, a custom route loses it; outside the shared mode the
// home's config.toml pins compat.claude and compat.cursor mcps to false.
void sync_agent_home_for_route();

// Its two halves, for a caller whose one edit of config.toml carries the pins with other keys: the
// login file, and the pins (none in the shared mode).
void sync_agent_home_route_login();
std::optional<SyncedKeys> agent_home_route_pins();

}  // namespace morvet
