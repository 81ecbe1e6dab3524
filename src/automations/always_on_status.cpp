// The always-on status record.
#include "automations/always_on_status.hpp"

#include "automations/daemon_identity.hpp"
#include "core/file_io.hpp"

namespace morvet {

// Combines two separate signals, whether the agent's definition file is on disk and how old the
// last heartbeat is, into one status record built anew on each call, which is then written as
// JSON.
bool heartbeat_is_fresh(const Heartbeat& heartbeat, UtcTime now) {
  auto tick = parse_rfc3339(heartbeat.lastTickAt);
  if (!tick) return false;
  // The cast drops fractions: 179.9 seconds counts as 179 and is fresh, 180 is not. A tick later
  // than `now` gives a negative age, so it is fresh too.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *tick) < kHeartbeatFreshSecs;
}

AlwaysOnStatus build_always_on_status(BackgroundAgents& agents, UtcTime now) {
  AlwaysOnStatus s;
  s.heartbeat = read_heartbeat();
  s.heartbeatFresh = s.heartbeat && heartbeat_is_fresh(*s.heartbeat, now);
  s.installed = is_regular_file_path(always_on_plist_path(agents));
  // A fresh heartbeat without a definition file gives "app_tick".
  if (s.installed) s.state = s.heartbeatFresh ? "running" : "installed";
  else s.state = s.heartbeatFresh ? "app_tick" : "stopped";
  s.platform = std::string(agents.platform());
  s.label = kAlwaysOnLabel;
  s.executable = daemon_executable_path();
  s.registeredWorkspaces = load_workspace_registry().workspaces.size();
  return s;
}

Json serialize_always_on_status(const AlwaysOnStatus& s) {
  return Json{{"state", s.state},
              {"installed", s.installed},
              {"heartbeatFresh", s.heartbeatFresh},
              {"heartbeat", s.heartbeat ? heartbeat_to_json(*s.heartbeat) : Json(nullptr)},
              {"platform", s.platform},
              {"supportsInstall", s.supportsInstall},
              {"label", s.label},
              {"executable", s.executable},
              {"registeredWorkspaces", s.registeredWorkspaces}};
}

}  // namespace morvet
