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

void sync_agent_home_for_route() {
  if (auto id = custom_provider_model()) {
    clear_agent_home_auth_json();
    log::info(kRouteLog, "custom route `{}`: cleared agent-home auth.json (api_key only)", *id);
  } else if (auto st = sync_agent_home_auth_json(); !st) {
    log::warn(kRouteLog, "official route: auth sync failed: {}", st.error());
  }
  std::string mode = load_settings().sessionDataMode;
  if (ascii_lower(trim_unicode(mode)) == "shared") return;
  // One edit, one parse, and no write when both pins hold: the agent may be reading the file.
  auto pinned = sync_agent_config_keys(mode, {{"compat.claude", "mcps", "false"}, {"compat.cursor", "mcps", "false"}},
                                       "write config: ");
  if (!pinned) log::warn(kRouteLog, "compat.claude/cursor mcps=false pin failed: {}", pinned.error());
}

}  // namespace morvet
