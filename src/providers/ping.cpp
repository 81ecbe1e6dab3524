// Whether a provider is usable: a GET of the relay's model list when a relay is configured, else local credentials.
#include "providers/ping.hpp"

#include "core/curl_init.hpp"

#include <curl/curl.h>

#include <filesystem>
#include <mutex>
#include <fmt/format.h>

#include "core/paths.hpp"
#include "agent_env/proxy.hpp"
#include "stores/secrets.hpp"

namespace morvet {

namespace {

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl's global set-up is not thread-safe: done once before the first handle.
CURL* new_handle() {
  init_curl_once();
  return curl_easy_init();
}

struct CurlHandle {
  CURL* h = new_handle();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

PingResult local_check(const SecretsFile& s) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(cli_home_dir() / "auth.json", ec)) {
    return {true, "OK", std::nullopt, "CLI auth.json present (cached_token). Use Doctor + real chat to verify."};
  }
  if (s.officialApiKey && !s.officialApiKey->empty()) {
    return {true, "OK", std::nullopt, "Official API key stored (not verified over network without base_url)."};
  }
  return {false, "AUTH_FAILED", std::nullopt, "No provider configured. Use Onboarding: official key, relay, or import."};
}

}  // namespace

void to_json(Json& j, const PingResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["class"] = r.klass;
  if (r.status) j["status"] = *r.status;
  j["message"] = r.message;
}

PingResult ping_result_for_status(long status) {
  if (status == 401 || status == 403) return {false, "AUTH_FAILED", status, "Provider rejected credentials (401/403)"};
  if (status >= 500) return {false, "NETWORK_PROVIDER", status, "Provider server error"};
  if (status >= 200 && status <= 299) return {true, "OK", status, "Ping OK"};
  return {false, "NETWORK_PROVIDER", status, fmt::format("HTTP {}", status)};
}

Result<PingResult> ping_provider(std::chrono::milliseconds timeout) {
  const SecretsFile s = load_app_secrets();
  if (!s.relayBaseUrl || !s.relayApiKey) return local_check(s);

  std::string base = *s.relayBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/models", base);

  CurlHandle c;
  if (!c.h) return fail("could not create the HTTP client");
  apply_proxy_to_client(c.h);
  const std::string auth = fmt::format("Authorization: Bearer {}", *s.relayApiKey);
  c.headers = curl_slist_append(nullptr, auth.c_str());
  if (!c.headers) return fail("could not create the HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  // The key goes to the configured relay only: a redirect is answered as its own status, never followed.
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return PingResult{false, "NETWORK_PROVIDER", std::nullopt, text};
  }
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  return ping_result_for_status(status);
}

}  // namespace morvet
