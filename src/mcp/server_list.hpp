// The merged MCP server list (agent CLI listing, then the config files, then the inspection report)
// with its process-wide cache, the hosts held back after an AuthRequired report, and the clocks both use.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "mcp/server_config.hpp"

namespace morvet {

// The clocks of token expiry and of the AuthRequired holds; an empty member is the real clock.
struct McpClock {
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<uint64_t()> unix_secs;
};
void set_mcp_clock(McpClock clock);
std::chrono::steady_clock::time_point mcp_steady_now();
// Whole seconds since the Unix epoch (0 before it).
uint64_t mcp_unix_now_secs();

struct McpListTimings {
  std::chrono::milliseconds cli_wait{8000};  // each agent CLI run; a run still going then is killed
  std::chrono::seconds cache_ttl{300};
};
void set_mcp_list_timings(McpListTimings timings);

// Which servers are configured now; never fails (the worst answer is empty). Blocks: a cache miss may
// wait for two CLI runs. The working folder is only the CLI runs' current folder.
std::vector<McpServerConfig> list_mcp_servers(const std::optional<std::string>& cwd = std::nullopt);

// Empties the cache, then lifts every AuthRequired hold; every MCP configuration edit calls it.
void invalidate_mcp_server_cache();

// A JSON object's members as texts (null dropped, strings as they are, other values as compact JSON);
// nothing for a non-object or when no entry remains.
std::optional<StringMap> json_object_to_string_map(const Json& value);

// AuthRequired holds: a host (lower case) reported at an instant counts for this long.
inline constexpr std::chrono::seconds kAuthRequiredHold{1800};
void hold_auth_required_host(const std::string& host);
// Drops holds aged kAuthRequiredHold or more, then tells whether the host is held.
bool auth_required_host_held(const std::string& host);
void release_auth_required_host(const std::string& host);

}  // namespace morvet
