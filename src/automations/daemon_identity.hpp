// Who the always-on daemon is to the service manager: its label, its executable and where its definition goes.
#pragma once
#include <filesystem>
#include <string>

#include "platform/background_agents.hpp"

namespace morvet {

inline constexpr const char* kAlwaysOnLabel = "com.morvet.gui.daemon";

// The running executable as text (invalid UTF-8 replaced), "morvet-gui" when it cannot be told.
std::string daemon_executable_path();
// Where the agent's definition is installed (~/Library/LaunchAgents/com.morvet.gui.daemon.plist on macOS).
std::filesystem::path always_on_plist_path(BackgroundAgents& agents = system_background_agents());

}  // namespace morvet
