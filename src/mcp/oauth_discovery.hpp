// MCP OAuth plumbing: the form encoder, the blocking JSON and token requests, the rule for where tokens
// may travel, and the discovery of a server's protected-resource and authorization-server metadata.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

// Where discovery finds the vidrel service's metadata; tests point it at their own server.
struct McpOAuthNet {
  std::string vidrel_metadata_url;  // empty: the vidrel service's published URL
};
void set_mcp_oauth_net(McpOAuthNet net);

inline constexpr const char* kVidrelProtectedResourceMetadataUrl =
    "https://api.vidrel.com/.well-known/oauth-protected-resource/api/external-mcp/mcp";

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Every byte but ASCII letters, digits and "-._~" as %XX (upper case); key=value joined by '&'.
std::string encode_form_pairs(const FormPairs& pairs);

// "400 Bad Request", or the code and "<unknown status code>".
std::string oauth_status_text(long status);

// A credential may go only over https, or over http to a loopback address.
bool oauth_secret_url_allowed(std::string_view url);

// GET with a 30 s limit; "GET {} → HTTP {}" outside 200..299; the parsed body otherwise.
Result<Json> get_json_blocking(const std::string& url);
// POST of a JSON body; "POST {} → HTTP {}: {}" (first 200 characters) outside 200..299,
// "JSON parse: {}; body={}" (first 120) for a body that is not JSON.
Result<Json> post_json_blocking(const std::string& url, const Json& body);

struct OAuthHttpReply {
  long status = 0;
  std::string body;
};
// POSTs an encoded form to a token endpoint: refused unless `oauth_secret_url_allowed`; with a client
// secret also the Basic header of "id:secret".
Result<OAuthHttpReply> post_token_form(const std::string& url, const std::string& form, std::string_view client_id,
                                       const std::optional<std::string>& client_secret);

struct ProtectedResourceMeta {
  std::vector<std::string> authorization_servers;
  std::optional<std::string> authorization_server;
  std::optional<std::string> resource;
  std::vector<std::string> scopes_supported;
};
Result<ProtectedResourceMeta> read_protected_resource_meta(const Json& v);

struct AuthServerMeta {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
};
Result<AuthServerMeta> read_auth_server_meta(const Json& v);

struct McpOAuthDiscovery {
  ProtectedResourceMeta protected_resource;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::string resource;
};

// The trimmed URL without trailing '/'.
std::string normalize_mcp_url(std::string_view url);
// The protected-resource metadata URLs tried for an MCP URL, in order.
std::vector<std::string> protected_resource_candidates(std::string_view mcp_url);

Result<McpOAuthDiscovery> discover_mcp_oauth_metadata(std::string_view mcp_url);

}  // namespace morvet
