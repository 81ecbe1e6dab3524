// Provider probes over the HTTP client, each with its own client, proxy decision and total time limit.
#include <fmt/format.h>

#include "providers/probe.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "agent_config/agent_home_config.hpp"
#include "agent_env/proxy.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "providers/config_tables.hpp"
#include "providers/relay_proxy.hpp"

namespace morvet {

namespace {

std::string given(const std::optional<std::string>& v) { return v ? trimmed(*v) : std::string(); }

const ProviderTable* saved_table(const std::vector<ProviderTable>& tables, const std::optional<std::string>& id) {
  std::string t = given(id);
  if (t.empty()) return nullptr;
  auto slug = slugify_provider_id(t);
  if (!slug) return nullptr;
  for (const auto& table : tables) {
    if (table.id == *slug) return &table;
  }
  return nullptr;
}

std::string upstream_of(const ProviderTable& t) {
  if (auto up = t.get("app_upstream_base_url"); up && !trim_unicode(*up).empty()) return *up;
  if (auto b = t.get("base_url")) return *b;
  return {};
}

// scheme://host:port in lower case, or empty when the text is no absolute URL.
std::string origin_of(std::string_view url) {
  auto u = boost::urls::parse_uri(trim_unicode(url));
  if (!u || !u->has_authority()) return {};
  std::string scheme = ascii_lower(u->scheme());
  std::string port = u->has_port() ? std::string(u->port()) : (scheme == "https" ? "443" : scheme == "http" ? "80" : "");
  return scheme + "://" + ascii_lower(u->encoded_host()) + ":" + port;
}

// The saved record's key, when the request goes to that record's own origin.
std::string saved_key_for(const ProviderTable* t, std::string_view endpoint) {
  if (!t) return {};
  auto key = t->get("api_key");
  if (!key) return {};
  std::string target = origin_of(endpoint);
  if (target.empty()) return {};
  for (const char* k : {"app_upstream_base_url", "base_url"}) {
    if (auto v = t->get(k); v && origin_of(*v) == target) return *key;
  }
  return {};
}

struct HttpResult {
  bool responded = false;
  long status = 0;
  std::string body;
  bool body_failed = false;
  std::string error;
  uint64_t latency_ms = 0;
};

HttpResult http_get(const std::string& url, const std::string& key, bool accept_first,
                    std::chrono::milliseconds limit) {
  HttpResult r;
  auto t0 = std::chrono::steady_clock::now();
  HttpHeaders headers;
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  headers.emplace(accept_first ? headers.begin() : headers.end(), "Accept", "application/json");
  HttpClientOptions options;
  options.protocols = "http,https";
  options.connect_timeout = limit;
  options.total_timeout = limit;
  auto client = curl_client_factory()(options);
  if (!client) {
    r.error = client.error();
    return r;
  }
  auto reply = (*client)->get(url, headers);
  if (reply) {
    r.responded = true;
    r.status = reply->head.status;
    r.body = std::move(reply->body);
    if (reply->body_error) {
      r.error = *reply->body_error;
      r.body_failed = true;
    }
  } else {
    r.error = reply.error().text;
  }
  auto el = std::chrono::steady_clock::now() - t0;
  r.latency_ms =
      static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(el).count()));
  return r;
}

bool has_http_scheme(std::string_view s) {
  return (s.size() >= 7 && starts_with(s, "http://")) || (s.size() >= 8 && starts_with(s, "https://"));
}

// The first n characters (not bytes).
std::string first_chars(std::string_view s, size_t n) {
  std::string t = utf8_lossy(s);
  size_t i = 0, count = 0;
  while (i < t.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++count;
  }
  return t.substr(0, std::min(i, t.size()));
}

bool is_deepseek_host(std::string_view host) {
  std::string h(host);
  return h == DEEPSEEK_API_HOST || ends_with(h, std::string(".") + DEEPSEEK_API_HOST);
}

}  // namespace

Result<std::string> models_url_for(std::string_view base_url) {
  std::string_view t = trim_unicode(base_url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return fail("base_url is required");
  if (ends_with(ascii_lower(t), "/models")) return std::string(t);
  return std::string(t) + "/models";
}

std::string balance_host_of(std::string_view base_url) {
  std::string_view t = trim_unicode(base_url);
  auto u = boost::urls::parse_absolute_uri(t);
  if (u) return ascii_lower(u->encoded_host());
  std::string_view rest = t;
  if (starts_with(rest, "https://")) rest.remove_prefix(8);
  else if (starts_with(rest, "http://")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find('/'));
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return ascii_lower(rest);
}

std::string balance_url_for(std::string_view base_url) {
  const std::string fallback = std::string("https://") + DEEPSEEK_API_HOST + "/user/balance";
  std::string_view t = trim_unicode(base_url);
  if (t.empty()) return fallback;
  std::string host = balance_host_of(t);
  if (!host.empty() && !is_deepseek_host(host)) return fallback;
  if (auto u = boost::urls::parse_absolute_uri(t)) {
    std::string h = u->encoded_host().empty() ? std::string(DEEPSEEK_API_HOST) : std::string(u->encoded_host());
    std::string url = std::string(u->scheme()) + "://" + h;
    if (u->has_port()) url += ":" + std::string(u->port());
    return url + "/user/balance";
  }
  std::string scheme = starts_with(t, "http://") ? "http" : "https";
  std::string_view rest = t;
  if (starts_with(rest, "https://")) rest.remove_prefix(8);
  else if (starts_with(rest, "http://")) rest.remove_prefix(7);
  return scheme + "://" + std::string(rest.substr(0, rest.find('/'))) + "/user/balance";
}

std::optional<std::string> balance_field_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number()) return fmt::format("{}", it->get<double>());
  if (it->is_string()) {
    std::string s = trimmed(it->get<std::string>());
    if (!s.empty()) return s;
  }
  return std::nullopt;
}

Result<std::pair<bool, Json>> parse_balance_response(std::string_view body) {
  auto j = parse_json_or_discarded(body);
  if (j.is_discarded()) return fail("balance response is not JSON");
  if (!j.is_object() || !j.contains("is_available") || !j["is_available"].is_boolean())
    return fail("balance response missing is_available");
  Json list = Json::array();
  if (auto it = j.find("balance_infos"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto total = balance_field_text(e, "total_balance");
      if (!total) continue;
      std::string currency;
      if (auto c = e.find("currency"); c != e.end() && c->is_string()) currency = trimmed(c->get<std::string>());
      list.push_back(Json{{"currency", currency},
                          {"totalBalance", *total},
                          {"grantedBalance", balance_field_text(e, "granted_balance").value_or("")},
                          {"toppedUpBalance", balance_field_text(e, "topped_up_balance").value_or("")}});
    }
  }
  return std::make_pair(j["is_available"].get<bool>(), list);
}

Result<Json> probe_ping(std::optional<std::string> base_url, std::optional<std::string> api_key,
                        std::optional<std::string> provider_id, std::chrono::milliseconds limit) {
  auto tables = parse_provider_tables(read_config_text(agent_home_config_path()));
  const ProviderTable* saved = saved_table(tables, provider_id);
  std::string base = given(base_url);
  if (base.empty() && saved && saved->get("base_url")) base = *saved->get("base_url");
  if (!has_http_scheme(base)) return fail("base_url must start with http:// or https://");
  auto endpoint = models_url_for(base);
  if (!endpoint) return fail(endpoint.error());
  std::string key = given(api_key);
  if (key.empty()) key = saved_key_for(saved, *endpoint);
  HttpResult r = http_get(*endpoint, key, true, limit);
  Json j = Json::object();
  j["ok"] = r.responded;
  j["latencyMs"] = r.latency_ms;
  j["endpoint"] = *endpoint;
  j["status"] = r.responded ? Json(r.status) : Json(nullptr);
  j["error"] = r.responded ? Json(nullptr) : Json(r.error);
  return j;
}

Result<Json> probe_list_models(std::string base_url, std::optional<std::string> api_key,
                               std::optional<std::string> provider_id, std::chrono::milliseconds limit) {
  std::string base = trimmed(base_url);
  if (!has_http_scheme(base)) return fail("base_url must start with http:// or https://");
  auto endpoint = models_url_for(base);
  if (!endpoint) return fail(endpoint.error());
  std::string key = given(api_key);
  if (key.empty()) {
    auto tables = parse_provider_tables(read_config_text(agent_home_config_path()));
    key = saved_key_for(saved_table(tables, provider_id), *endpoint);
  }
  if (key.empty()) return fail("api_key is required to list models");
  HttpResult r = http_get(*endpoint, key, false, limit);
  if (!r.responded) return fail("request failed: " + r.error);
  if (r.body_failed) return fail(r.error);
  if (r.status < 200 || r.status > 299) return fail(fmt::format("models HTTP {}: {}", r.status, first_chars(r.body, 240)));
  auto j = parse_json_or_discarded(r.body);
  if (j.is_discarded()) return fail("models response is not JSON");
  Json arr = Json::array();
  if (j.is_array()) arr = j;
  else if (j.is_object() && j.contains("data") && j["data"].is_array()) arr = j["data"];
  std::vector<std::pair<std::string, Json>> models;
  for (const auto& e : arr) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    std::string t = trimmed(id->get<std::string>());
    if (t.empty()) continue;
    auto owned = e.find("owned_by");
    models.emplace_back(t, owned != e.end() && owned->is_string() ? *owned : Json(nullptr));
  }
  std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  out["endpoint"] = *endpoint;
  out["models"] = Json::array();
  for (auto& [id, owned] : models) out["models"].push_back(Json{{"id", id}, {"ownedBy", owned}});
  return out;
}

Result<Json> probe_balance(std::optional<std::string> base_url, std::optional<std::string> api_key,
                           std::optional<std::string> provider_id, std::chrono::milliseconds limit) {
  auto tables = parse_provider_tables(read_config_text(agent_home_config_path()));
  const ProviderTable* saved = saved_table(tables, provider_id);
  std::string base = given(base_url);
  if (!base.empty()) {
    if (is_relay_proxy_url(base) && saved && !trim_unicode(upstream_of(*saved)).empty()) base = upstream_of(*saved);
  } else if (saved) {
    base = upstream_of(*saved);
  }
  std::string host = balance_host_of(base);
  std::string pid = ascii_lower(given(provider_id));
  bool deepseek = is_deepseek_host(host) || pid == "deepseek" || starts_with(pid, "deepseek-") || ends_with(pid, "-deepseek");
  Json j = Json::object();
  if (!deepseek) {
    j["kind"] = "unsupported";
    j["provider"] = "unknown";
    j["endpoint"] = "";
    j["ok"] = false;
    j["latencyMs"] = 0;
    j["error"] = fmt::format("Balance probe is only supported for DeepSeek ({})", DEEPSEEK_API_HOST);
    j["errorKind"] = "unsupported";
    return j;
  }
  std::string endpoint = balance_url_for(base);
  j["kind"] = "balance";
  j["provider"] = "deepseek";
  j["endpoint"] = endpoint;
  std::string key = given(api_key);
  if (key.empty()) key = saved_key_for(saved, endpoint);
  if (key.empty()) {
    j["ok"] = false;
    j["latencyMs"] = 0;
    j["error"] = "api_key is required to query balance";
    j["errorKind"] = "auth";
    return j;
  }
  HttpResult r = http_get(endpoint, key, false, limit);
  j["ok"] = false;
  j["latencyMs"] = r.latency_ms;
  if (!r.responded) {
    j["error"] = r.error;
    j["errorKind"] = ascii_lower(r.error).find("timed out") != std::string::npos ? "timeout" : "network";
    return j;
  }
  j["status"] = r.status;
  std::string body = r.body_failed ? std::string() : r.body;
  if (r.status < 200 || r.status > 299) {
    j["error"] = fmt::format("balance HTTP {}: {}", r.status, first_chars(body, 200));
    j["errorKind"] = r.status == 401 || r.status == 403 ? "auth" : "other";
    return j;
  }
  auto parsed = parse_balance_response(body);
  if (!parsed) {
    j["error"] = parsed.error();
    j["errorKind"] = "other";
    return j;
  }
  j["ok"] = true;
  j["isAvailable"] = parsed->first;
  j["balances"] = parsed->second;
  return j;
}

}  // namespace morvet
