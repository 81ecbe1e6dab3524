// Whether a tool call runs without asking, and which of the agent's offered option ids answers it.
#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "agent_config/permission_policy.hpp"

namespace morvet {

namespace fs = std::filesystem;

// The decision for one `session/request_permission`: yes means answer at once with allow-once.
bool tool_call_auto_allowed(PermissionPolicy policy, const std::set<std::string>& allowed_scope_keys,
                            std::string_view scope_key, const std::optional<std::string>& project_root,
                            std::string_view target_path, std::string_view tool_name, std::string_view command);

// Yes when the path lies outside the project (a missing root puts every path with a separator outside).
bool path_escapes_project(std::string_view project_root, std::string_view path);

// "." dropped, ".." removes the previous component (kept when there is none); no disk access.
fs::path normalize_path_lexically(const fs::path& path);

// Yes when any word of the (lower-cased) command, stripped of leading "./\" and directories, is `program`.
bool command_runs_program(std::string_view command, std::string_view program);

// Reads one shell word (quotes honoured) at `pos` and moves `pos` past it; none for "" and "-".
std::optional<std::string> next_shell_token(std::string_view command, size_t& pos);

// Option ids used when the agent offers nothing that matches.
inline constexpr const char* kAllowOnceFallback = "allow-once";
inline constexpr const char* kRejectOnceFallback = "reject-once";
inline constexpr const char* kAllowAlwaysCommand = "allow-always-command";
inline constexpr const char* kAllowAlwaysDomain = "allow-always-domain";
inline constexpr const char* kAllowAlwaysMcp = "allow-always-mcp";
inline constexpr const char* kAlwaysAllowGeneric = "always-allow";

// Trimmed, ASCII lower-cased, every "-" and "_" removed.
std::string normalize_option_kind(std::string_view text);

// The offered option matching `wanted` by kind, then by id, then by label.
std::optional<std::string> find_permission_option(const Json& options, std::string_view wanted);

std::string reject_option_id(const Json& options);
std::string allow_once_option_id(const Json& options);
// The always-allow flavour for a tool (command, web domain, MCP, generic); ignores the options.
std::string always_allow_option_id(std::string_view tool_name);

}  // namespace morvet
