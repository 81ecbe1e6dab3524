// Whether a provider is usable: a GET of the relay's model list when a relay is configured, else local credentials.
#include "providers/ping.hpp"

#include <filesystem>
#include <mutex>
#include <fmt/format.h>

#include "core/paths.hpp"
#include "agent_env/proxy.hpp"
#include "stores/secrets.hpp"

namespace morvet {

namespace {

PingResult local_check(const SecretsFile& s) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(user_home_dir() / ".zivo" / "auth.json", ec)) {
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

  // The key goes to the configured relay only: a redirect is answered as its own status, never followed.
  HttpClientOptions options;
  options.protocols = "http,https";
  options.connect_timeout = timeout;
  options.total_timeout = timeout;
  auto client = curl_client_factory()(options);
  if (!client) return fail("could not create the HTTP client");
  long status = 0;
  const HttpHeaders headers = {{"Authorization", fmt::format("Bearer {}", *s.relayApiKey)}};
  auto done = (*client)->stream(
      url, headers,
      [&](const HttpResponseHead& head) -> Status {
        status = head.status;
        return {};
      },
      [](std::string_view) -> Status { return {}; });
  if (!done) return PingResult{false, "NETWORK_PROVIDER", std::nullopt, done.error().text};
  return ping_result_for_status(status);
}

}  // namespace morvet
