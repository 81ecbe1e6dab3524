// Whether the always-on daemon is installed (its agent definition exists) and alive (a fresh heartbeat).
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "automations/state_files.hpp"
#include "core/json.hpp"
#include "core/time_format.hpp"
#include "platform/background_agents.hpp"

namespace morvet {

inline constexpr std::chrono::seconds kHeartbeatFreshSecs{180};

struct AlwaysOnStatus {
  std::string state;  // "running", "installed", "app_tick" or "stopped"
  bool installed = false;
  bool heartbeatFresh = false;
  std::optional<Heartbeat> heartbeat;
  std::string platform;
  bool supportsInstall = true;
  std::string label;
  std::string executable;
  uint64_t registeredWorkspaces = 0;
};

// A heartbeat whose lastTickAt reads as a time less than 180 whole seconds before `now` (or after it).
bool heartbeat_is_fresh(const Heartbeat& heartbeat, UtcTime now);

AlwaysOnStatus build_always_on_status(BackgroundAgents& agents = system_background_agents(), UtcTime now = utc_now());
Json serialize_always_on_status(const AlwaysOnStatus& status);

}  // namespace morvet
