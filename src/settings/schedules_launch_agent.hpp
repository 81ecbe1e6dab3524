// The per-user LaunchAgent that starts the workbench again at login and after a crash while schedules run.
#pragma once
#include <filesystem>

#include "core/result.hpp"

namespace morvet {

inline constexpr const char* kSchedulesLaunchAgentLabel = "com.morvet.gui.schedules-keepalive";

// ~/Library/LaunchAgents/com.morvet.gui.schedules-keepalive.plist
std::filesystem::path schedules_launch_agent_plist_path();

// Writes the property list (this executable, started at load, kept alive after a crash) and loads it
// with launchctl from PATH: bootstrap into the user's GUI domain, else load -w.
Status install_schedules_launch_agent();
// Unloads it (bootout, else unload -w) and removes the property list.
Status uninstall_schedules_launch_agent();

}  // namespace morvet
