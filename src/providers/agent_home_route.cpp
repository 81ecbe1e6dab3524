// The agent home made ready for the chosen route: its login file, and the compat pins of a private home.
#include "providers/agent_home_route.hpp"

#include <string>

#include "agent_config/agent_home_config.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "providers/agent_auth.hpp"
#include "providers/config_tables.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kRouteLog = "morvet_gui_lib::providers";

}  // namespace

void sync_agent_home_route_login() {
  if (auto id = custom_provider_model()) {
    clear_agent_home_auth_json();
    log::info(kRouteLog, "custom route `{}`: cleared agent-home auth.json (api_key only)", *id);
  } else if (auto st = sync_agent_home_auth_json(); !st) {
    log::warn(kRouteLog, "official route: auth sync failed: {}", st.error());
  }
}

std::optional<SyncedKeys> agent_home_route_pins() {
  if (ascii_lower(trim_unicode(load_settings().sessionDataMode)) == "shared") return std::nullopt;
  // No line of its own in the log: the pins hold on every route.
  return SyncedKeys{{{"compat.claude", "mcps", "false"}, {"compat.cursor", "mcps", "false"}}, kRouteLog, ""};
}

void sync_agent_home_for_route() {
  sync_agent_home_route_login();
  const auto pins = agent_home_route_pins();
  if (!pins) return;
  // One edit, one parse, and no write when both pins hold: the agent may be reading the file.
  auto pinned = sync_agent_config_switches(load_settings().sessionDataMode, {*pins}, "write config: ");
  if (!pinned) log::warn(kRouteLog, "compat.claude/cursor mcps=false pin failed: {}", pinned.error());
}

}  // namespace morvet
