// The refresh outcome names, Bearer header writing, and the user MCP server mirror.
#include "mcp/bearer.hpp"

#include <fmt/format.h>

#include <set>

#include "agent_config/agent_home_config.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "mcp/server_list.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Writes an access token into the agent's config files and copies the user's servers into the
// private agent home. Writing a token runs the mirror first, then finds the server in the list,
// edits one or two files and saves the credential last. Both paths clear the server list cache
// after a successful change, so later reads do not see the old headers or miss the new servers.
constexpr const char* kOauthLog = "morvet_gui_lib::mcp_oauth";
constexpr const char* kMirrorLog = "morvet_gui_lib::extensions";

}  // namespace

std::string_view mcp_refresh_outcome_name(McpRefreshOutcome o) {
  switch (o) {
    case McpRefreshOutcome::StillValid: return "StillValid";
    case McpRefreshOutcome::Refreshed: return "Refreshed";
    case McpRefreshOutcome::NoCredentials: return "NoCredentials";
    case McpRefreshOutcome::NeedsReauth: return "NeedsReauth";
  }
  // Reached only by a value outside the enum, which is then reported as needing a new sign-in.
  return "NeedsReauth";
}

Status write_mcp_bearer(std::string_view name, const TokenResponse& token, std::string_view client_id,
                        const std::optional<std::string>& client_secret, std::string_view token_endpoint,
                        std::string_view resource, const std::optional<StringMap>& extra_headers) {
  // Loaded once, so the mirror and the file path below work with the same session mode.
  const AppSettings settings = load_settings();
  (void)mirror_user_mcp_to_agent_home(settings.sessionDataMode);
  std::optional<McpServerConfig> server;
  for (auto& s : list_mcp_servers()) {
    if (s.name == name) {
      server = std::move(s);
      break;
    }
  }
  if (!server) return fail(fmt::format("MCP server '{}' not found in config", name));
  // A missing URL and a blank one are treated alike, and both end the call before the token is
  // written anywhere.
  const std::string url(trim_unicode(server->url.value_or("")));
  if (url.empty()) return fail(fmt::format("MCP server '{}' has no URL", name));
  // The name becomes a table header in two files.
  auto valid = validate_mcp_server_name(name);
  if (!valid) return fail(valid.error());

  // Configured headers win over extra ones because `try_emplace` leaves an existing key alone:
  // "X-Team: a" stays when the extra set has "X-Team: b". Authorization is assigned instead, since
  // a new token must replace the old one.
  StringMap headers = server->headers.value_or(StringMap{});
  if (extra_headers) {
    for (const auto& [k, v] : *extra_headers) headers.try_emplace(k, v);
  }
  if (url.find("vidrel") != std::string::npos) headers.try_emplace("x-vidrel-mcp-surface", "codex");
  headers["Authorization"] = "Bearer " + std::string(trim_unicode(token.access_token));
  const std::string transport = server->transport.value_or("http");

  const fs::path agent_file = agent_config_toml_path(settings.sessionDataMode);
  const fs::path user_file = user_home_dir() / ".zivo" / "config.toml";
  std::vector<fs::path> files{agent_file};
  // When both paths lead to the same file it is listed once, so it is not edited twice.
  if (!is_same_path(agent_file, user_file)) files.push_back(user_file);
  for (const auto& file : files) {
    auto st = edit_agent_config_file(file, [&](const std::string& text) {
      return set_mcp_server_headers(text, *valid, url, transport, headers);
    });
    // The first failed edit ends the call: the credential is not saved, and a file edited before
    // it keeps its new header.
    if (!st) return st;
    log::info(kOauthLog, "mcp oauth: wrote Bearer for {} → {}", *valid, file.string());
  }
  if (auto st = save_mcp_credential(name, token, client_id, client_secret, token_endpoint, resource); !st) return st;
  invalidate_mcp_server_cache();
  return {};
}

size_t mirror_user_mcp_to_agent_home(std::string_view mode) {
  if (is_shared_session_mode(mode)) return 0;
  const fs::path user_file = user_home_dir() / ".zivo" / "config.toml";
  const fs::path agent_file = agent_config_toml_path(mode);
  // With one file as both source and target there is nothing to copy.
  if (path_components_eq(user_file, agent_file)) return 0;
  auto user_text = read_whole_file(user_file, kConfigFileCap);
  if (!user_text) return 0;
  const auto user_servers = parse_mcp_servers_toml(*user_text);
  if (user_servers.empty()) return 0;
  size_t added = 0;
  auto st = edit_agent_config_file_if(agent_file, [&](const std::string& text) -> std::optional<std::string> {
    // A file TOML cannot read is left alone: its servers are unknown, and a table added again would
    // break it once the rest is mended.
    auto present = read_mcp_servers_toml(text);
    if (!present) {
      log::warn(kMirrorLog, "extensions: user MCP servers not mirrored ({} is no TOML: {})", agent_file.string(),
                present.error());
      return std::nullopt;
    }
    std::set<std::string> have;
    for (const auto& s : *present) have.insert(s.name);
    std::string out = text;
    // Counted outside the callback but reset inside it, so the number belongs to the text being
    // built now.
    added = 0;
    for (const auto& s : user_servers) {
      // Matching is by name alone, so a server the agent home already has keeps its own settings
      // even if the user's entry differs. Servers without a URL are not mirrored.
      if (have.count(s.name) || !s.url || trim_unicode(*s.url).empty()) continue;
      // The name becomes a table header, so an invalid one would spoil the file; only that server
      // is skipped.
      if (!validate_mcp_server_name(s.name)) {
        log::warn(kMirrorLog, "extensions: user MCP server not mirrored (name cannot name a table)");
        continue;
      }
      // Each step builds on the text from the one before, so all new tables reach the file in a
      // single edit.
      out = upsert_mcp_server_block(out, s.name, trim_unicode(*s.url), s.headers, s.transport);
      log::info(kMirrorLog, "extensions: mirrored user MCP {} → {}", s.name, agent_file.string());
      ++added;
    }
    // With nothing to add, no text is returned and the file is left as it is.
    if (added == 0) return std::nullopt;
    return out;
  });
  // A failed edit gives 0 even if servers were counted, as none of them reached the file.
  if (!st || added == 0) return 0;
  invalidate_mcp_server_cache();
  return added;
}

}  // namespace morvet
