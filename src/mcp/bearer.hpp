// Stored tokens handed to the agent: the refresh outcome, the Bearer header written into the agent's
// config.toml files, and the user's HTTP servers mirrored into the private agent home.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "mcp/credentials.hpp"
#include "mcp/server_config.hpp"

namespace morvet {

enum class McpRefreshOutcome { StillValid, Refreshed, NoCredentials, NeedsReauth };
std::string_view mcp_refresh_outcome_name(McpRefreshOutcome outcome);

// Writes "Authorization: Bearer <token>" (with the configured and extra headers) into the server's
// headers table of the agent home's and the user's config.toml, keeping the rest of its table, then
// saves the credential and clears the server list cache.
Status write_mcp_bearer(std::string_view name, const TokenResponse& token, std::string_view client_id,
                        const std::optional<std::string>& client_secret, std::string_view token_endpoint,
                        std::string_view resource, const std::optional<StringMap>& extra_headers = std::nullopt);

// Copies the user's HTTP servers that the private agent home lacks into its config.toml; gives how
// many were added (0 in the shared mode, on any failure, or when nothing was missing).
size_t mirror_user_mcp_to_agent_home(std::string_view session_data_mode);

}  // namespace morvet
