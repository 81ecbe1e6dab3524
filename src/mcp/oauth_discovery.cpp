// The OAuth requests of the MCP sign-in and refresh, and the metadata discovery behind both.
#include "mcp/oauth_discovery.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "agent_env/proxy.hpp"
#include "core/base64.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "net/status_text.hpp"

namespace morvet {

namespace {

constexpr std::chrono::milliseconds kOAuthRequestLimit{30000};

std::mutex g_net_mu;
McpOAuthNet g_net;

McpOAuthNet current_net() {
  std::lock_guard<std::mutex> g(g_net_mu);
  return g_net;
}

struct OAuthUrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets of an IPv6 literal kept
  std::optional<std::string> port;
  std::string path;  // without query and fragment; "/" when empty
};

std::optional<OAuthUrlParts> split_oauth_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  OAuthUrlParts p;
  p.scheme = ascii_lower(url.substr(0, sep));
  for (char c : p.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      p.port = std::string(authority.substr(close + 2));
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    p.port = std::string(authority.substr(colon + 1));
  }
  if (host.empty()) return std::nullopt;
  if (p.port) {
    if (p.port->empty()) {
      p.port.reset();
    } else {
      for (char c : *p.port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
      const bool default_port = (p.scheme == "https" && *p.port == "443") || (p.scheme == "http" && *p.port == "80");
      if (default_port) p.port.reset();
    }
  }
  p.host = ascii_lower(host);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  p.path = path.empty() ? "/" : std::string(path);
  return p;
}

Result<std::unique_ptr<HttpFetcher>> oauth_client(bool follow_redirects) {
  HttpClientOptions o;
  o.user_agent = "Morvet GUI";
  o.connect_timeout = kOAuthRequestLimit;
  o.total_timeout = kOAuthRequestLimit;
  o.protocols = "http,https";
  // Codes, client secrets and tokens travel here: plain http only on this machine.
  o.plain_http_loopback_only = true;
  o.follow_redirects = follow_redirects;
  o.redirect_allowed = [](std::string_view target) {
    const auto p = split_oauth_url(target);
    return p && (p->scheme == "https" || p->scheme == "http");
  };
  return curl_client_factory()(o);
}

Result<std::string> oauth_text_member(const Json& v, std::string_view name, bool null_ok) {
  if (v.is_string()) return v.get<std::string>();
  if (null_ok && v.is_null()) return std::string();
  return fail(fmt::format("invalid type for `{}`: expected a string", name));
}

Result<std::vector<std::string>> oauth_string_list(const Json& v, std::string_view name) {
  if (!v.is_array()) return fail(fmt::format("invalid type for `{}`: expected a sequence", name));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(fmt::format("invalid type in `{}`: expected a string", name));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

void set_mcp_oauth_net(McpOAuthNet net) {
  std::lock_guard<std::mutex> g(g_net_mu);
  g_net = std::move(net);
}

std::string encode_form_pairs(const FormPairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back('&');
    encode(out, pairs[i].first);
    out.push_back('=');
    encode(out, pairs[i].second);
  }
  return out;
}

std::string oauth_status_text(long status) {
  std::string text = net::http_status_text(status);
  if (text == std::to_string(status)) text += " <unknown status code>";
  return text;
}

bool oauth_secret_url_allowed(std::string_view url) { return check_token_url(trim_unicode(url)).has_value(); }

Result<Json> get_json_blocking(const std::string& url) {
  auto client = oauth_client(true);
  if (!client) return fail(client.error());
  auto r = (*client)->get(url, {});
  if (!r) return fail(r.error().text);
  if (!r->head.success()) return fail(fmt::format("GET {} → HTTP {}", url, oauth_status_text(r->head.status)));
  if (r->body_error) return fail(*r->body_error);
  return parse_json_strict(r->body);
}

Result<Json> post_json_blocking(const std::string& url, const Json& body) {
  auto client = oauth_client(false);
  if (!client) return fail(client.error());
  auto r = (*client)->post(url, {{"Content-Type", "application/json"}}, body.dump());
  if (!r) return fail(r.error().text);
  const std::string text = r->body_error ? std::string() : r->body;
  if (!r->head.success()) {
    return fail(fmt::format("POST {} → HTTP {}: {}", url, oauth_status_text(r->head.status), utf8_first_chars(text, 200)));
  }
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(fmt::format("JSON parse: {}; body={}", parsed.error(), utf8_first_chars(text, 120)));
  return parsed;
}

Result<OAuthHttpReply> post_token_form(const std::string& url, const std::string& form, std::string_view client_id,
                                       const std::optional<std::string>& client_secret) {
  if (!oauth_secret_url_allowed(url)) {
    return fail(fmt::format("token endpoint must use https (or http to a loopback address): {}", url));
  }
  auto client = oauth_client(false);
  if (!client) return fail(client.error());
  HttpHeaders headers{{"Content-Type", "application/x-www-form-urlencoded"}};
  if (client_secret) {
    headers.emplace_back("Authorization", "Basic " + base64_encode(std::string(client_id) + ":" + *client_secret));
  }
  auto r = (*client)->post(url, headers, form);
  if (!r) return fail(r.error().text);
  return OAuthHttpReply{r->head.status, r->body_error ? std::string() : r->body};
}

Result<ProtectedResourceMeta> read_protected_resource_meta(const Json& v) {
  ProtectedResourceMeta m;
  if (v.is_object()) {
    try {
      if (const Json* f = field(v, "authorization_servers")) {
        auto l = oauth_string_list(*f, "authorization_servers");
        if (!l) return fail(l.error());
        m.authorization_servers = std::move(*l);
      }
      if (const Json* f = field(v, "authorization_server"); f && !f->is_null()) {
        auto t = oauth_text_member(*f, "authorization_server", false);
        if (!t) return fail(t.error());
        m.authorization_server = std::move(*t);
      }
      if (const Json* f = field(v, "resource"); f && !f->is_null()) {
        auto t = oauth_text_member(*f, "resource", false);
        if (!t) return fail(t.error());
        m.resource = std::move(*t);
      }
      if (const Json* f = field(v, "scopes_supported")) {
        auto l = oauth_string_list(*f, "scopes_supported");
        if (!l) return fail(l.error());
        m.scopes_supported = std::move(*l);
      }
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    return m;
  }
  if (v.is_array()) {
    if (v.size() > 4) return fail(fmt::format("invalid length {}, expected at most 4 elements", v.size()));
    if (v.size() > 0) {
      auto l = oauth_string_list(v[0], "authorization_servers");
      if (!l) return fail(l.error());
      m.authorization_servers = std::move(*l);
    }
    if (v.size() > 1 && !v[1].is_null()) {
      auto t = oauth_text_member(v[1], "authorization_server", false);
      if (!t) return fail(t.error());
      m.authorization_server = std::move(*t);
    }
    if (v.size() > 2 && !v[2].is_null()) {
      auto t = oauth_text_member(v[2], "resource", false);
      if (!t) return fail(t.error());
      m.resource = std::move(*t);
    }
    if (v.size() > 3) {
      auto l = oauth_string_list(v[3], "scopes_supported");
      if (!l) return fail(l.error());
      m.scopes_supported = std::move(*l);
    }
    return m;
  }
  return fail("invalid type: expected struct ProtectedResourceMeta");
}

Result<AuthServerMeta> read_auth_server_meta(const Json& v) {
  AuthServerMeta m;
  const Json* a = nullptr;
  const Json* t = nullptr;
  const Json* r = nullptr;
  if (v.is_object()) {
    a = v.contains("authorization_endpoint") ? &v["authorization_endpoint"] : nullptr;
    t = v.contains("token_endpoint") ? &v["token_endpoint"] : nullptr;
    r = v.contains("registration_endpoint") ? &v["registration_endpoint"] : nullptr;
  } else if (v.is_array()) {
    if (v.size() != 3) return fail(fmt::format("invalid length {}, expected 3 elements", v.size()));
    a = &v[0];
    t = &v[1];
    r = &v[2];
  } else {
    return fail("invalid type: expected struct AuthServerMeta");
  }
  if (a == nullptr) return fail("missing field `authorization_endpoint`");
  if (t == nullptr) return fail("missing field `token_endpoint`");
  auto at = oauth_text_member(*a, "authorization_endpoint", false);
  if (!at) return fail(at.error());
  auto tt = oauth_text_member(*t, "token_endpoint", false);
  if (!tt) return fail(tt.error());
  m.authorization_endpoint = std::move(*at);
  m.token_endpoint = std::move(*tt);
  if (r != nullptr && !r->is_null()) {
    auto rt = oauth_text_member(*r, "registration_endpoint", false);
    if (!rt) return fail(rt.error());
    m.registration_endpoint = std::move(*rt);
  }
  return m;
}

std::string normalize_mcp_url(std::string_view url) {
  std::string_view s = trim_unicode(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> protected_resource_candidates(std::string_view mcp_url) {
  const std::string normalized = normalize_mcp_url(mcp_url);
  std::vector<std::string> out;
  if (normalized.find("vidrel") != std::string::npos) {
    const McpOAuthNet net = current_net();
    out.push_back(net.vidrel_metadata_url.empty() ? kVidrelProtectedResourceMetadataUrl : net.vidrel_metadata_url);
  }
  if (const auto p = split_oauth_url(normalized)) {
    const std::string origin = p->scheme + "://" + p->host + (p->port ? ":" + *p->port : "");
    std::string_view rest = p->path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::string base = origin + "/.well-known/oauth-protected-resource";
    out.push_back(rest.empty() ? base : base + "/" + std::string(rest));
    out.push_back(base);
  }
  return out;
}

Result<McpOAuthDiscovery> discover_mcp_oauth_metadata(std::string_view mcp_url) {
  const std::string normalized = normalize_mcp_url(mcp_url);
  std::optional<ProtectedResourceMeta> doc;
  for (const auto& candidate : protected_resource_candidates(normalized)) {
    auto value = get_json_blocking(candidate);
    if (!value) continue;
    auto meta = read_protected_resource_meta(*value);
    if (!meta) continue;
    doc = std::move(*meta);
    break;
  }
  if (!doc) return fail("could not load OAuth protected-resource metadata for this MCP URL");
  std::string issuer;
  if (!doc->authorization_servers.empty()) {
    issuer = doc->authorization_servers.front();
  } else if (doc->authorization_server) {
    issuer = *doc->authorization_server;
  } else {
    return fail("no authorization_servers in resource metadata");
  }
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  auto as_value = get_json_blocking(issuer + "/.well-known/oauth-authorization-server");
  if (!as_value) return fail(as_value.error());
  auto as = read_auth_server_meta(*as_value);
  if (!as) return fail("auth server meta: " + as.error());
  McpOAuthDiscovery d;
  d.resource = doc->resource ? *doc->resource : normalized;
  d.protected_resource = std::move(*doc);
  d.authorization_endpoint = std::move(as->authorization_endpoint);
  d.token_endpoint = std::move(as->token_endpoint);
  d.registration_endpoint = std::move(as->registration_endpoint);
  return d;
}

}  // namespace morvet
