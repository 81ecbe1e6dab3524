// The loopback listener's side of the MCP OAuth sign-in: the redirect's parameters read, the code
// exchanged, the token stored.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/oauth_listener.hpp"
#include "mcp/server_config.hpp"

namespace morvet {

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

// How long the listener waits for the browser (300 s; tests shorten it).
void set_mcp_oauth_consent_limit(std::chrono::milliseconds limit);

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
