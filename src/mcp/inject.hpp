// The MCP servers a new agent session gets: the auxiliary server, the user's enabled servers with
// their stored Bearer tokens, and the hosts held back after the agent reports AuthRequired.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mcp/server_config.hpp"

namespace morvet {

inline constexpr const char* kOfficialAuxServerName = "official-aux";
inline constexpr const char* kOfficialAuxModel = "morvet-2.1";

// What the auxiliary server depends on outside this folder; an empty member is the real service.
struct McpInjectHooks {
  std::function<bool()> custom_main_model;
  std::function<bool()> has_official_credentials;
  std::function<Result<std::filesystem::path>()> prepare_aux_home;
  std::function<std::optional<std::filesystem::path>()> aux_script;
};
void set_mcp_inject_hooks(McpInjectHooks hooks);

// Where the auxiliary server's script may lie, in the order they are tried: beside the source tree fixed
// at build time, for an executable inside the build folder fixed with it; three levels above the
// executable (an installed tree's or a bundle's own folder), and four for a bundle. Never the current
// folder. An unreadable executable path gives none.
std::vector<std::filesystem::path> official_aux_script_candidates(const std::filesystem::path& source_dir,
                                                                  const std::filesystem::path& build_dir,
                                                                  const std::optional<std::filesystem::path>& exe);
// The first candidate (made canonical when it can be) that names a regular file.
std::optional<std::filesystem::path> find_official_aux_script();

enum class McpInjectDecision { NotRemote, Usable, Missing, Expired, Rejected };
std::string_view mcp_inject_decision_name(McpInjectDecision d);
struct McpInjectChoice {
  McpInjectDecision decision = McpInjectDecision::NotRemote;
  std::optional<std::string> token;  // with Usable: the Bearer token to send
};

std::optional<std::string> mcp_url_host(std::string_view url);
std::optional<std::string> mcp_authorization_header(const McpServerConfig& server);
bool is_bearer_mcp_server(const McpServerConfig& server);
// Sends, sends with the stored token, or leaves out (with a log line) one remote server.
McpInjectChoice apply_mcp_credentials(const McpServerConfig& server, uint64_t now_secs);

// The "mcpServers" array for a session opened in `cwd`; never fails. Blocks.
Json build_session_mcp_servers(const std::string& cwd);

// One text the agent wrote to its standard error: an AuthRequired report holds its host back and
// hands a forced refresh to that host's worker (one per host; a report while it runs makes it run again).
void note_mcp_auth_required(const std::string& text);
// Waits until no host's refresh worker runs (false when `limit` passed first).
bool wait_mcp_auth_workers_idle(std::chrono::milliseconds limit);
void silent_refresh_after_auth_required(const std::string& host);

}  // namespace morvet
