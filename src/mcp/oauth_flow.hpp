// The interactive MCP OAuth sign-in's start: the flow that registers a client and builds the PKCE authorize
// URL; the listener's side is in oauth_callback.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "mcp/oauth_listener.hpp"
#include "mcp/server_config.hpp"

namespace morvet {

struct McpOAuthStartResult {
  std::string server;
  std::string auth_url;
  std::string redirect_uri;
  std::string message;
};

struct PkcePair {
  std::string verifier;   // 43 characters of unpadded base64url
  std::string challenge;  // base64url of the verifier's SHA-256
};

PkcePair make_pkce_pair();
std::string make_oauth_state();
bool scope_has_offline_access(std::string_view scope);
// `endpoint` followed by the query, joined with '&' when the endpoint carries a query already.
std::string join_authorize_url(std::string_view endpoint, std::string_view query);

// Finds the HTTP server, discovers its authorization server, registers a client, marks the server
// pending and leaves a listener thread; returns without waiting for the browser. Blocking.
Result<McpOAuthStartResult> run_mcp_oauth_flow(std::string_view name);

}  // namespace morvet
