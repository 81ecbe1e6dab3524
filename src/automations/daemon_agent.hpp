// The always-on daemon as a per-user background agent: this executable with "--daemon", kept alive by
// the service manager, its output in automations/logs.
#pragma once
#include <filesystem>
#include <string>

#include "automations/always_on_status.hpp"
#include "automations/daemon_identity.hpp"
#include "core/result.hpp"
#include "platform/background_agents.hpp"

namespace morvet {

// The agent: the executable, "--daemon", restarted whenever it ends, the property list of launchd.
BackgroundAgentDefinition always_on_agent_definition();

// Writes the definition, loads it and restarts the daemon; the status after, or the error.
Result<AlwaysOnStatus> install_launch_agent(BackgroundAgents& agents = system_background_agents());
// Unloads the agent and deletes its definition; fails only when the file cannot be deleted.
Result<AlwaysOnStatus> uninstall_launch_agent(BackgroundAgents& agents = system_background_agents());

}  // namespace morvet
