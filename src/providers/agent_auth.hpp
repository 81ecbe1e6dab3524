// The agent home's copy of the agent CLI's own login (auth.json).
#pragma once
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace morvet {

// The agent CLI's own auth.json: its home (~/.morvet, else ~/.zivo), else $MORVET_HOME.
std::optional<std::filesystem::path> cli_auth_json();

// Deletes <app home>/agent-home/auth.json when it is a regular file.
void clear_agent_home_auth_json();
// Copies the agent CLI's own auth.json into the agent home when the bytes differ (mode 0600).
Status sync_agent_home_auth_json();

}  // namespace morvet
