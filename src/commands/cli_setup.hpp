// Command bodies of the agent CLI probe and sidecar repair, external links and the file pickers.
#pragma once
#include <optional>
#include <string>

#include "commands/body.hpp"

namespace morvet {

// Makes ~/.morvet/bin/agent a link to the chosen CLI (or ~/.morvet/bin/morvet); answers the link path.
Result<std::string> repair_agent_sidecar(const std::optional<std::string>& input);

void bind_cli_setup_commands(CommandBodies& bodies);

}  // namespace morvet
