// Which MCP servers the agent sees for a project, with their switches: from the CLI's inspect report,
// else from the configured servers, with any inspection failure beside the list.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "agent_env/cli_run.hpp"
#include "core/json.hpp"
#include "mcp/prefs.hpp"
#include "mcp/server_config.hpp"

namespace morvet {

// {error?, servers}: rows from the report's "mcpServers" (or "mcp") when the outcome holds an object,
// else from `configured`; each row's `enabled` is its MCP switch.
SortedJson mcp_inspection_json(const InspectRunOutcome& outcome, const std::vector<McpServerConfig>& configured,
                               const ExtensionsPrefs& prefs);

// Runs the inspection for the project, falls back to the configured list when it gives no report, and
// builds the answer. Blocks for up to the inspect run's limit plus the list.
SortedJson inspect_project_mcp(const std::optional<std::string>& project_path);

}  // namespace morvet
