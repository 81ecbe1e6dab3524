// The official auxiliary agent set-up: its home, credentials, prompts and headless CLI runs, and the
// agent home's copy of the agent CLI's login.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace morvet {

// Deletes <app home>/agent-home/auth.json when it is a regular file.
void clear_agent_home_auth_json();
// Copies the agent CLI's own auth.json into the agent home when the bytes differ (mode 0600).
Status sync_agent_home_auth_json();

}  // namespace morvet
