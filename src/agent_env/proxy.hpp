// The proxy decision (settings, environment, the system proxy table, PAC) and its application to child
// processes and to the HTTP client.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_fetcher.hpp"

namespace morvet {

struct Command;

enum class ProxyKind { Inherit, Direct, Use };
enum class ProxySource { Direct, Manual, Env, SystemHttp, SystemSocks, SystemPac, None };

struct ResolvedProxy {
  ProxyKind kind = ProxyKind::Inherit;
  ProxySource source = ProxySource::None;
  std::string url;                      // Use only
  std::optional<std::string> no_proxy;  // Use only: bypass hosts beyond the fixed loopback list
};

const char* proxy_kind_label(ProxyKind kind);       // "inherit", "direct", "use"
const char* proxy_source_label(ProxySource source);  // "direct", "manual", "env", "system_http", ...
const char* proxy_source_name(ProxySource source);   // "Direct", "Manual", "Env", "SystemHttp", ...

// The three settings values the decision reads.
struct ProxySettings {
  std::string mode = "system";
  std::optional<std::string> url;
  std::optional<std::string> no_proxy;
};

inline constexpr const char* kLoopbackNoProxy = "localhost,127.0.0.1,::1";
// `scutil --proxy` gets this long before it counts as failed (a hung tool must not hang every child start).
inline constexpr std::chrono::milliseconds kScutilTimeout{5000};
inline constexpr std::chrono::milliseconds kPacFetchTimeout{2000};

// The decision from the saved settings (loaded afresh), the environment and the system proxy table.
ResolvedProxy resolve_effective_proxy();
ResolvedProxy resolve_effective_proxy_with(const ProxySettings& settings,
                                           std::chrono::milliseconds scutil_timeout = kScutilTimeout);

// The parsed output of `scutil --proxy`: a flat key map and the exception hosts in order.
struct ScutilProxyTable {
  std::map<std::string, std::string> keys;
  std::vector<std::string> exceptions;
};
ScutilProxyTable parse_scutil_proxy(std::string_view output);

// scheme://host[:port] only; "<unparseable-proxy-url>" when it is not a URL. The only form of a proxy
// URL that may reach a log line.
std::string redact_proxy_url(std::string_view url);
bool is_valid_proxy_url(std::string_view text);
std::optional<std::string> scutil_proxy_url(const std::map<std::string, std::string>& keys,
                                            std::string_view enable_key, std::string_view host_key,
                                            std::string_view port_key);
// A PAC script from a file:// URL or a loopback http(s) URL; nothing otherwise.
std::optional<std::string> fetch_pac_text(std::string_view pac_url);
std::optional<std::string> proxy_from_pac(std::string_view script);
// The merged bypass list of a system source: the user's list first, then the exception hosts.
std::optional<std::string> merge_no_proxy(const std::optional<std::string>& user,
                                          const std::vector<std::string>& exceptions);

// "localhost,127.0.0.1,::1", followed by the decision's own list when it has one.
std::string proxy_bypass_list(const ResolvedProxy& decision);
// For Use: the six proxy variables with the URL and NO_PROXY/no_proxy with the bypass list; else empty.
std::vector<std::pair<std::string, std::string>> proxy_env_pairs(const ResolvedProxy& decision);

// Sets (Use) or removes (Direct) the proxy variables of a child under construction.
void apply_proxy_env(Command& cmd);
void apply_proxy_env_async(Command& cmd);
void apply_proxy_decision_env(Command& cmd, const ResolvedProxy& decision);

// The HTTP client's proxy for a decision; an unusable Use URL is logged and leaves the default routing.
HttpProxy http_proxy_for(const ResolvedProxy& decision);

// The libcurl client with the workbench's proxy decision (taken once, when each client is built).
HttpClientFactory curl_client_factory();

}  // namespace morvet
