// The always-on daemon as a per-user background agent: this executable with "--daemon", kept alive by
// the service manager, its output in automations/logs.
#pragma once
#include <filesystem>
#include <string>

#include "automations/always_on_status.hpp"
#include "core/result.hpp"
#include "platform/background_agents.hpp"

namespace morvet {

inline constexpr const char* kAlwaysOnLabel = "com.morvet.gui.daemon";

// The running executable as text (invalid UTF-8 replaced), "morvet-gui" when it cannot be told.
std::string daemon_executable_path();
// Where the agent's definition is installed (~/Library/LaunchAgents/com.morvet.gui.daemon.plist on macOS).
std::filesystem::path always_on_plist_path(BackgroundAgents& agents = system_background_agents());
// The agent: the executable, "--daemon", restarted whenever it ends, the property list of launchd.
BackgroundAgentDefinition always_on_agent_definition();

// Writes the definition, loads it and restarts the daemon; the status after, or the error.
Result<AlwaysOnStatus> install_launch_agent(BackgroundAgents& agents = system_background_agents());
// Unloads the agent and deletes its definition; fails only when the file cannot be deleted.
Result<AlwaysOnStatus> uninstall_launch_agent(BackgroundAgents& agents = system_background_agents());

}  // namespace morvet
