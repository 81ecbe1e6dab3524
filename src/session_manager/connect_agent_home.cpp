// A connect's one edit of the agent home when it spawns no agent: permission keys, route pins, held-back switches.
#include "session_manager/connect_agent_home.hpp"

#include <vector>

#include "acp/services.hpp"
#include "agent_config/home_switches.hpp"
#include "agent_config/prefs.hpp"
#include "core/logging.hpp"
#include "providers/agent_home_route.hpp"

namespace morvet {

void sync_connect_agent_home(const ConnectContext& c, bool with_route) {
  std::vector<SyncedKeys> also;
  if (with_route && !is_shared_session_mode(c.settings.sessionDataMode)) {
    sync_agent_home_route_login();
    if (auto pins = agent_home_route_pins()) also.push_back(std::move(*pins));
  }
  // A spawn's switches that an edit held back (another program was writing config.toml) go with this
  // connect's permission keys: the agent this connect is handed may have been spawned then.
  if (const auto services = acp_services(); agent_home_switches_unwritten() && services.sync_agent_home_settings) {
    services.sync_agent_home_settings(c.settings.sessionDataMode, c.prefs.permissionPolicy, c.settings, also);
  } else if (auto st = sync_agent_prefs(c.settings.sessionDataMode, c.prefs.permissionPolicy, also); !st) {
    log::warn("morvet_gui_lib::session_manager::connect", "sync agent permission prefs: {}", st.error());
  }
}

}  // namespace morvet
