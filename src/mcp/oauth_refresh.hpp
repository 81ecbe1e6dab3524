// The renewal of a stored MCP token with the refresh-token grant.
#pragma once
#include <string_view>

#include "mcp/bearer.hpp"

namespace morvet {

// Renews one server's token with the refresh-token grant when it expires within 300 s (or always with
// `force`); the new token goes through write_mcp_bearer. Two refreshes of one server at once share one
// request; refreshes of different servers run side by side. Blocking (discovery, one token request).
McpRefreshOutcome refresh_mcp_token(std::string_view name, bool force);

}  // namespace morvet
