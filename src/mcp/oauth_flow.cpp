// Starting an MCP OAuth sign-in: server lookup, discovery, loopback bind, client registration, PKCE
// and the authorize URL, then the listener thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "core/crypto_init.hpp"
#include "core/file_io.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "mcp/bearer.hpp"
#include "mcp/oauth_callback.hpp"
#include "mcp/oauth_discovery.hpp"
#include "mcp/oauth_flow.hpp"
#include "mcp/server_list.hpp"
#include "mcp/text_words.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Starts a browser sign-in for one MCP server and leaves the rest to a background thread.
// run_mcp_oauth_flow resolves the trimmed name to a server URL, discovers the endpoints, binds a
// loopback listener, registers a client for that listener's redirect URI and builds the authorize
// URL around a PKCE challenge and a random state. The verifier, the state and the socket then
// travel in an OAuthCallbackTask to the thread that serves the callback. Callers follow the
// sign-in through the status map, keyed by the trimmed name.
constexpr const char* kStartMessage = "Open the URL, sign in to the provider, then wait for App to capture the callback.";
constexpr const char* kDefaultScope = "openid profile email offline_access";

// The result is raw bytes, which may include zeros and invalid UTF-8, so both callers encode it as
// base64url before using it as text.
std::string oauth_random_bytes(size_t n) {
  std::string out(n, '\0');
  init_crypto_once();
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The system's generator as the fallback; a verifier is never made of predictable bytes.
    std::ifstream in("/dev/urandom", std::ios::binary);
    in.read(out.data(), static_cast<std::streamsize>(n));
  }
  return out;
}

struct ClientReg {
  std::string client_id;
  std::optional<std::string> client_secret;
};

// Accepts the registration reply as an object or as a positional array of id, then secret. Only
// the id is required: ["abc"] and ["abc", null] both give the id abc without a secret, [] fails as
// a missing field, and three elements fail on length. Other object keys are ignored.
Result<ClientReg> read_oauth_client_reg(const Json& v) {
  const Json* id = nullptr;
  const Json* secret = nullptr;
  if (v.is_object()) {
    if (v.contains("client_id")) id = &v["client_id"];
    if (v.contains("client_secret")) secret = &v["client_secret"];
  } else if (v.is_array()) {
    if (v.size() > 2) return fail(fmt::format("invalid length {}, expected 2 elements", v.size()));
    if (!v.empty()) id = &v[0];
    if (v.size() > 1) secret = &v[1];
  } else {
    return fail("invalid type: expected struct ClientReg");
  }
  if (id == nullptr) return fail("missing field `client_id`");
  if (!id->is_string()) return fail("invalid type for `client_id`: expected a string");
  ClientReg reg{id->get<std::string>(), std::nullopt};
  // An explicit null counts as no secret, but a value of another type fails the whole
  // registration.
  if (secret != nullptr && !secret->is_null()) {
    if (!secret->is_string()) return fail("invalid type for `client_secret`: expected a string");
    reg.client_secret = secret->get<std::string>();
  }
  return reg;
}

std::string join_oauth_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += scopes[i];
  }
  return out;
}

}  // namespace

// The challenge hashes the encoded verifier text, not the 32 random bytes behind it. The S256
// method requires this, because the server repeats the hash over the verifier string it receives
// with the code.
PkcePair make_pkce_pair() {
  PkcePair p;
  p.verifier = base64url_encode_nopad(oauth_random_bytes(32));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), digest);
  p.challenge = base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return p;
}

// Sixteen random bytes give 22 base64url characters, which need no escaping in a query.
std::string make_oauth_state() { return base64url_encode_nopad(oauth_random_bytes(16)); }

bool scope_has_offline_access(std::string_view scope) {
  // Compares whole words and ignores ASCII case: "openid Offline_Access" matches,
  // "offline_access_x" does not.
  for (const auto piece : split_unicode_whitespace(scope)) {
    if (ascii_lower(piece) == "offline_access") return true;
  }
  return false;
}

// Avoids a doubled separator: with the query a=1, "/auth" becomes "/auth?a=1", "/auth?t=1" becomes
// "/auth?t=1&a=1", and "/auth?" becomes "/auth?a=1". The query must already be encoded, since it
// is appended as it stands.
std::string join_authorize_url(std::string_view endpoint, std::string_view query) {
  std::string url(endpoint);
  if (url.find('?') == std::string::npos) {
    url.push_back('?');
  } else if (!url.ends_with('?') && !url.ends_with('&')) {
    url.push_back('&');
  }
  url += query;
  return url;
}

Result<McpOAuthStartResult> run_mcp_oauth_flow(std::string_view raw_name) {
  const std::string name(trim_unicode(raw_name));
  if (name.empty()) return fail("server name required");
  if (name.front() == '-' || name.find_first_of("/\\") != std::string::npos) return fail("invalid server name");
  (void)mirror_user_mcp_to_agent_home(load_settings().sessionDataMode);
  std::optional<McpServerConfig> server;
  for (auto& s : list_mcp_servers()) {
    if (s.name == name) {
      server = std::move(s);
      break;
    }
  }
  if (!server) {
    return fail(fmt::format(
        "MCP server '{}' not found under App agent-home / ~/.morvet. Add it first (Settings → MCP or zivo mcp add).", name));
  }
  const std::string url(trim_unicode(server->url.value_or("")));
  if (url.empty()) return fail(fmt::format("'{}' is not an HTTP MCP server (no url)", name));

  auto discovery = discover_mcp_oauth_metadata(url);
  if (!discovery) return fail(discovery.error());
  // The bind has to come before registration, because the port in the redirect URI is known only
  // once the socket is bound. A later early return closes the socket through the listener's
  // destructor.
  auto listener = bind_oauth_callback_listener();
  if (!listener) return fail(listener.error());
  const PkcePair pkce = make_pkce_pair();
  const std::string state = make_oauth_state();
  if (!discovery->registration_endpoint) {
    return fail("authorization server has no registration_endpoint; use TUI /mcps → i");
  }
  // A copy, since the listener is moved into the task below. The same string goes into the
  // registration, the authorize URL and the task; OAuth servers compare these values, so they must
  // not diverge.
  const std::string redirect_uri = listener->redirect_uri();
  // The method "none" registers a public client, which relies on PKCE instead of a secret. A
  // server may still issue a secret, and it is then kept for the task.
  const Json registration{{"client_name", "Morvet GUI"},
                          {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                          {"redirect_uris", Json::array({redirect_uri})},
                          {"response_types", Json::array({"code"})},
                          {"token_endpoint_auth_method", "none"}};
  auto reply = post_json_blocking(*discovery->registration_endpoint, registration);
  if (!reply) return fail(reply.error());
  auto client = read_oauth_client_reg(*reply);
  if (!client) return fail("client reg parse: " + client.error());

  const auto& scopes = discovery->protected_resource.scopes_supported;
  std::string scope = scopes.empty() ? std::string(kDefaultScope) : join_oauth_scopes(scopes);
  // The scopes a server advertises may leave out offline access, so "read write" becomes "read
  // write offline_access". The default scope already has it and stays unchanged.
  if (!scope_has_offline_access(scope)) scope += " offline_access";

  FormPairs params = {{"response_type", "code"},
                      {"client_id", client->client_id},
                      {"redirect_uri", redirect_uri},
                      {"scope", scope},
                      {"code_challenge", pkce.challenge},
                      {"code_challenge_method", "S256"},
                      {"resource", discovery->resource},
                      {"state", state}};
  // An OpenID provider honours offline_access, and so issues a refresh token, only when consent is
  // asked for; providers that do not know the parameter ignore it.
  if (scope_has_offline_access(scope)) params.emplace_back("prompt", "consent");
  const std::string query = encode_form_pairs(params);
  const std::string auth_url = join_authorize_url(discovery->authorization_endpoint, query);
  // Pending is set before the thread starts; set afterwards, it could overwrite a result the
  // thread had already reported.
  set_mcp_oauth_status(name, McpOAuthStatus{McpOAuthStatus::Phase::Pending, auth_url, mcp_steady_now()});

  OAuthCallbackTask task;
  task.expected_state = state;
  task.token_endpoint = discovery->token_endpoint;
  task.client_id = client->client_id;
  task.redirect_uri = redirect_uri;
  task.code_verifier = pkce.verifier;
  task.resource = discovery->resource;
  task.server_name = name;
  task.client_secret = client->client_secret;
  task.headers = server->headers;
  task.listener = std::move(*listener);
  // The task holds the listening socket, which cannot be copied: the job shares it.
  auto held = std::make_shared<OAuthCallbackTask>(std::move(task));
  if (auto st = spawn_named_thread("oauth-callback", [held] { serve_oauth_callback(std::move(*held)); }); !st) {
    // No thread will report for this sign-in, so the pending entry is replaced here. The status
    // text is cut to 400 characters, while the returned error stays whole.
    set_mcp_oauth_status(
        name, McpOAuthStatus{McpOAuthStatus::Phase::Error, utf8_first_chars("OAuth listener: " + st.error(), 400), {}});
    return fail("OAuth listener: " + st.error());
  }
  return McpOAuthStartResult{name, auth_url, redirect_uri, kStartMessage};
}

}  // namespace morvet
