// The MCP credential store: mcp_credentials.json in the agent home and in ~/.zivo, the token
// endpoint's reply, and the two agent folders the MCP files live in.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> token_type;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
};

struct McpCredential {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
  std::optional<uint64_t> expires_at;  // seconds since the Unix epoch
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> token_endpoint;
  std::optional<std::string> resource;
};

// The agent home of the current session data mode, then ~/.zivo.
std::pair<fs::path, fs::path> agent_config_dirs();
// The stored server credentials of one of those folders.
fs::path mcp_credentials_path(const fs::path& dir);

// A reply body read by keys (an object) or by position (an array); the reader's error otherwise.
Result<TokenResponse> parse_token_response(std::string_view body);
// The server's entry of one parsed file (the nested `servers` layout first, then the flat one).
std::optional<McpCredential> mcp_credential_from_json(const Json& document, std::string_view name);
// The first folder whose file yields a credential; every problem reads as none.
std::optional<McpCredential> load_mcp_credentials(std::string_view name);
// Writes the entry into both files (0600, replaced in one step, one lock per file), keeping the
// previous refresh token, client secret and scope when the reply lacks them. A file that exists but is
// not JSON is left alone and the save fails.
Status save_mcp_credential(std::string_view name, const TokenResponse& token, std::string_view client_id,
                           const std::optional<std::string>& client_secret, std::string_view token_endpoint,
                           std::string_view resource);
// Drops the server's entry from both files (nothing is written where it has none).
Status remove_mcp_credentials(std::string_view name);

}  // namespace morvet
