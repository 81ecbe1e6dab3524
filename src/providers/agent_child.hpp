// The agent CLI as a child process that runs in the agent home of the session data mode.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace morvet {

// The agent CLI run in `folder` with HOME ensured, the augmented PATH, MORVET_HOME set to the agent home
// of the data mode (created), the proxy variables; outside the shared mode the agent home is first
// prepared for the active provider route. Its own process group, empty standard input.
Command cli_command_in_agent_home(const std::string& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& folder, std::string_view session_data_mode);

}  // namespace morvet
