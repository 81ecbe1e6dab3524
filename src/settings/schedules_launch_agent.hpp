// The optional keep-alive agent that starts the whole workbench at login (in the tray) and again
// after a crash, so the in-app schedules keep ticking; and the one-shot helper script beside it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/background_agents.hpp"

namespace morvet {

inline constexpr const char* kSchedulesLaunchAgentLabel = "com.morvet.gui.schedules-keepalive";

struct SchedulesAgentStatus {
  bool supported = true;
  bool enabled = false;  // installed and the setting on
  std::optional<std::string> helperDir;
  std::string installedPlist;
  bool installed = false;
  std::optional<std::string> appPath;
};
Json serialize_schedules_agent_status(const SchedulesAgentStatus& status);

// <app home>/helpers/schedules-launch-agent
std::filesystem::path schedules_helper_dir();
// What the agent starts: the application bundle when the executable lies in one, else the executable.
std::filesystem::path app_launch_path_of(const std::filesystem::path& exe);
Result<std::filesystem::path> app_launch_path();
// The text as one single-quoted shell word.
std::string shell_single_quote(std::string_view text);

// The keep-alive and one-shot scripts that start `app` (a bundle is opened, an executable run).
struct SchedulesScripts {
  std::string keep_alive;
  std::string one_shot;
};
SchedulesScripts schedules_scripts_for(const std::filesystem::path& app);

// The keep-alive script, the one-shot script, the property list and LIMITS.txt; the folder's path.
Result<std::filesystem::path> write_schedules_helpers();
Result<SchedulesAgentStatus> install_schedules_launch_agent(BackgroundAgents& agents = system_background_agents());
// Never fails: the agent is unloaded and its definition removed as far as possible.
SchedulesAgentStatus uninstall_schedules_launch_agent(BackgroundAgents& agents = system_background_agents());
SchedulesAgentStatus build_schedules_agent_status(bool setting, BackgroundAgents& agents = system_background_agents());

}  // namespace morvet
