// The network probe: three GETs whose status lines are read, and the effective proxy decision.
#include "doctor/network_probe.hpp"

#include <chrono>

#include "agent_env/proxy.hpp"
#include "app_config/service_hosts.hpp"

namespace morvet {

// The local server a test program points the probe at (doctor/network_probe_seam.cpp, built into the
// tests alone): weak, so the app, which links no seam, always asks the maker's host.
[[gnu::weak]] std::optional<std::string> network_probe_origin_of_tests();

namespace {

const char* decision_name(ProxyKind k) {
  switch (k) {
    case ProxyKind::Direct: return "direct";
    case ProxyKind::Use: return "use";
    case ProxyKind::Inherit: break;
  }
  return "inherit";
}

}  // namespace

Result<SortedJson> run_network_probe(const HttpClientFactory& factory) {
  const std::optional<std::string> test_origin =
      network_probe_origin_of_tests != nullptr ? network_probe_origin_of_tests() : std::nullopt;
  const std::string origin = test_origin.value_or(kMakerApiOrigin);
  HttpClientOptions o;
  o.user_agent = "morvet-gui-net-probe";
  o.connect_timeout = std::chrono::seconds(5);
  o.total_timeout = std::chrono::seconds(8);
  o.follow_redirects = false;  // a redirect is an answer too
  o.protocols = test_origin ? "http,https" : "https";
  auto client = factory(o);
  if (!client) return fail(client.error());

  const std::pair<const char*, std::string> targets[] = {
      {"auth", origin + "/.well-known/openid-configuration"}, {"chat", origin + "/"}, {"api", origin + "/"}};
  SortedJson entries = SortedJson::array();
  bool all_ok = true;
  for (const auto& [key, url] : targets) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<long> status;
    // The head is all that is read: the handler stops the transfer before the body.
    auto r = (*client)->stream(
        url, {},
        [&](const HttpResponseHead& head) -> Status {
          status = head.status;
          return fail("head read");
        },
        [](std::string_view) -> Status { return {}; });
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    SortedJson e{{"key", key}, {"url", url}, {"millis", std::max<int64_t>(0, millis)}};
    if (status) {
      e["ok"] = true;
      e["status"] = *status;
    } else {
      e["ok"] = false;
      e["error"] = r ? std::string("no response") : r.error().text;
      all_ok = false;
    }
    entries.push_back(std::move(e));
  }
  const ResolvedProxy proxy = resolve_effective_proxy();
  SortedJson effective{{"decision", decision_name(proxy.kind)},
                       {"source", proxy_source_label(proxy.source)},
                       {"url", proxy.kind == ProxyKind::Use ? SortedJson(redact_proxy_url(proxy.url)) : SortedJson(nullptr)}};
  return SortedJson{{"allOk", all_ok}, {"targets", std::move(entries)}, {"effective", std::move(effective)}};
}

}  // namespace morvet
