// The agent home made ready for the chosen route: its login file, and the compat pins of a private home.
#pragma once

namespace morvet {

// The official route gets the CLI login copied, a custom route loses it; outside the shared mode the
// home's config.toml pins compat.claude and compat.cursor mcps to false.
void sync_agent_home_for_route();

}  // namespace morvet
