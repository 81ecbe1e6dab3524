// Adding a local MCP server to the agent's config.toml and removing a server from both config files,
// with its switch and its stored credentials.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "mcp/server_config.hpp"

namespace morvet {

// True when the file was changed and written; false when it is missing or holds nothing to change.
Result<bool> remove_mcp_server_from_file(const std::filesystem::path& path, std::string_view name);
Status remove_mcp_server(std::string_view name);
Result<McpServerConfig> add_mcp_server(std::string_view name, std::string_view command,
                                       const std::vector<std::string>& args, const std::optional<StringMap>& env);

}  // namespace morvet
