// The interactive MCP OAuth sign-in: the flow that registers a client and builds the PKCE authorize URL,
// the loopback listener that receives the browser's redirect and exchanges the code, and the status map
// the front-end polls.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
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

// The bound loopback socket; closed when the owner goes away.
class OAuthCallbackListener {
 public:
  OAuthCallbackListener() = default;
  OAuthCallbackListener(int fd, uint16_t port);
  OAuthCallbackListener(OAuthCallbackListener&& o) noexcept;
  OAuthCallbackListener& operator=(OAuthCallbackListener&& o) noexcept;
  ~OAuthCallbackListener();
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  void close();
  // Hands the socket to a new owner; this one is left without it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string redirect_uri_;
};

struct OAuthCallbackTask {
  std::string expected_state;
  std::string token_endpoint;
  std::string client_id;
  std::string redirect_uri;
  std::string code_verifier;
  std::string resource;
  std::string server_name;
  std::optional<std::string> client_secret;
  std::optional<StringMap> headers;
  OAuthCallbackListener listener;
};

struct McpOAuthStatus {
  enum class Phase { Pending, Success, Error };
  Phase phase = Phase::Pending;
  std::string text;  // the authorize URL while pending, else the message
  std::chrono::steady_clock::time_point started_at{};
};

// Inserts or replaces the server's entry.
void set_mcp_oauth_status(const std::string& name, McpOAuthStatus status);
std::optional<McpOAuthStatus> get_mcp_oauth_status(const std::string& name);

// How long the listener waits for the browser (300 s; tests shorten it).
void set_mcp_oauth_consent_limit(std::chrono::milliseconds limit);

Result<OAuthCallbackListener> bind_oauth_callback_listener();
PkcePair make_pkce_pair();
std::string make_oauth_state();
bool scope_has_offline_access(std::string_view scope);
// `endpoint` followed by the query, joined with '&' when the endpoint carries a query already.
std::string join_authorize_url(std::string_view endpoint, std::string_view query);

// Finds the HTTP server, discovers its authorization server, registers a client, marks the server
// pending and leaves a listener thread; returns without waiting for the browser. Blocking.
Result<McpOAuthStartResult> run_mcp_oauth_flow(std::string_view name);

struct OAuthCallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};
// '+' as a space, %XX decoded (undecodable escapes dropped), the result read as lossy UTF-8.
std::string decode_query_value(std::string_view value);
// The parameters of a request target's query; keys are compared undecoded.
OAuthCallbackParams parse_oauth_callback_target(std::string_view target);

// The listener thread: waits for a request to /callback, answers the browser, checks the redirect,
// exchanges the code and stores the token, then sets Success or Error.
void serve_oauth_callback(OAuthCallbackTask task);

}  // namespace morvet
