// The proxy decision and its application to child processes and to the HTTP client.
#include "agent_env/proxy.hpp"

#include <cstdlib>

#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "core/whatwg_url.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kTarget = "morvet_gui_lib::proxy";
// Programs differ in which spelling they read, so both are checked, set and removed together. The
// order decides which name env_proxy_set reports first.
constexpr const char* kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};
constexpr const char* kNoProxyVars[] = {"NO_PROXY", "no_proxy"};

// The parts of a proxy URL we look at, from a standard parse; nothing when it is not a URL.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as the URL serialises it (ASCII and lower case for http/https), IPv6 in brackets
  std::optional<std::string> port;
};

bool is_special(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// The text is trimmed of ASCII blanks first. User name, password and path are left out of the
// parts, which is what makes them fit for logging.
std::optional<UrlParts> parse_url(std::string_view text) {
  auto r = parse_whatwg_url(trim_ascii(text));
  if (!r) return std::nullopt;
  UrlParts parts;
  parts.scheme = r->scheme;
  parts.host = r->host;
  if (r->port) parts.port = std::to_string(*r->port);
  if (is_special(parts.scheme) && parts.host.empty()) return std::nullopt;  // special schemes need a host
  return parts;
}

// Gives the name of the first variable that holds a usable value, not the value itself. One that
// is blank or not valid UTF-8 counts as unset.
std::optional<std::string> env_proxy_set() {
  for (const char* var : kProxyVars) {
    const char* v = std::getenv(var);
    if (v != nullptr && is_valid_utf8(v) && !trim_unicode(v).empty()) return std::string(var);
  }
  return std::nullopt;
}

// Folds absent and blank into one case, so later code needs only a single test for "no value".
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(trim_unicode(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Splits at commas and trims each item, but keeps empty ones: "a, ,b" gives "a", "" and "b", and
// an empty text gives one empty item. Callers skip the empties themselves.
std::vector<std::string> split_items(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    out.emplace_back(trim_unicode(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Inherit decisions carry no address; the source only records why nothing was chosen.
ResolvedProxy inherit(ProxySource source) { return ResolvedProxy{ProxyKind::Inherit, source, {}, std::nullopt}; }

}  // namespace

const char* proxy_kind_label(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::Inherit: return "inherit";
    case ProxyKind::Direct: return "direct";
    case ProxyKind::Use: return "use";
  }
  // Reached only by a value outside the enumerators listed above.
  return "inherit";
}

const char* proxy_source_label(ProxySource source) {
  switch (source) {
    case ProxySource::Direct: return "direct";
    case ProxySource::Manual: return "manual";
    case ProxySource::Env: return "env";
    case ProxySource::SystemHttp: return "system_http";
    case ProxySource::SystemSocks: return "system_socks";
    case ProxySource::SystemPac: return "system_pac";
    case ProxySource::None: return "none";
  }
  return "none";
}

// The spelling used in log lines, separate from the lower-case labels of proxy_source_label.
const char* proxy_source_name(ProxySource source) {
  switch (source) {
    case ProxySource::Direct: return "Direct";
    case ProxySource::Manual: return "Manual";
    case ProxySource::Env: return "Env";
    case ProxySource::SystemHttp: return "SystemHttp";
    case ProxySource::SystemSocks: return "SystemSocks";
    case ProxySource::SystemPac: return "SystemPac";
    case ProxySource::None: return "None";
  }
  return "None";
}

std::string redact_proxy_url(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return "<unparseable-proxy-url>";
  std::string out = parts->scheme + "://" + (parts->host.empty() ? "?" : parts->host);
  if (parts->port) out += ":" + *parts->port;
  return out;
}

bool is_valid_proxy_url(std::string_view text) {
  auto parts = parse_url(text);
  if (!parts) return false;
  const std::string& s = parts->scheme;
  // Other schemes are refused even when they parse. A port is not required.
  return (s == "http" || s == "https" || s == "socks5" || s == "socks5h") && !parts->host.empty();
}

// Reads the tool's "key : value" lines into a flat table and gathers the exception entries in a
// list of their own. Lines of neither form are skipped, so unexpected output gives a smaller
// table, not an error.
ScutilProxyTable parse_scutil_proxy(std::string_view output) {
  ScutilProxyTable table;
  bool in_exceptions = false;
  while (!output.empty()) {
    size_t lf = output.find('\n');
    std::string_view raw = output.substr(0, lf);
    // A last line without a line feed empties the rest, which ends the loop.
    output = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = trim_unicode(raw);
    // This test has to come before the separator is used, because the header line "ExceptionsList
    // : <array> {" holds one too and would be stored as an ordinary key.
    if (starts_with(line, "ExceptionsList")) {
      in_exceptions = true;
      continue;
    }
    size_t sep = line.find(" : ");
    if (in_exceptions) {
      // Only the closing brace ends the list. Until then the numbered entries, such as "0 :
      // *.local", must not land among the keys, and just the part after the separator is kept.
      if (starts_with(line, "}")) {
        in_exceptions = false;
      } else if (sep != std::string_view::npos) {
        for (auto& item : split_items(trim_unicode(line.substr(sep + 3))))
          if (!item.empty()) table.exceptions.push_back(std::move(item));
      }
      continue;
    }
    if (sep == std::string_view::npos) continue;
    // A key that appears twice keeps its last value.
    table.keys[std::string(trim_unicode(line.substr(0, sep)))] = std::string(trim_unicode(line.substr(sep + 3)));
  }
  return table;
}

// Needs the enable key to be exactly "1" and both host and port to be present; a half-filled entry
// counts as switched off.
std::optional<std::string> scutil_proxy_url(const std::map<std::string, std::string>& keys, std::string_view enable_key,
                                            std::string_view host_key, std::string_view port_key) {
  auto get = [&](std::string_view k) -> const std::string* {
    auto it = keys.find(std::string(k));
    return it == keys.end() ? nullptr : &it->second;
  };
  const std::string* enable = get(enable_key);
  const std::string* host = get(host_key);
  const std::string* port = get(port_key);
  if (enable == nullptr || *enable != "1" || host == nullptr || port == nullptr) return std::nullopt;
  return "http://" + *host + ":" + *port;
}

// Reads the script from a local file or from a server on this machine. Other addresses, failed
// reads and text that is not UTF-8 give nothing, which the caller takes as "no proxy found".
std::optional<std::string> fetch_pac_text(std::string_view pac_url) {
  std::string_view text = trim_unicode(pac_url);
  if (text.empty()) return std::nullopt;
  if (starts_with(text, "file://")) {
    std::string_view rest = text.substr(7);
    while (starts_with(rest, "localhost")) rest.remove_prefix(9);
    // The settings file's size cap is used for the script as well.
    auto body = read_whole_file(std::string(rest), kSettingsFileCap);
    if (!body || !is_valid_utf8(*body)) return std::nullopt;
    return std::move(*body);
  }
  auto parts = parse_url(text);
  if (!parts || !is_special(parts->scheme) || parts->host.empty()) return std::nullopt;
  std::string host = parts->host;
  // An IPv6 host arrives in brackets, so "[::1]" is reduced to "::1" before the comparison.
  if (starts_with(host, "[")) host.erase(0, 1);
  if (ends_with(host, "]")) host.pop_back();
  host = ascii_lower(host);
  if (host != "localhost" && host != "127.0.0.1" && host != "::1" && host != "0.0.0.0") {
    log::debug(kTarget, "proxy: PAC URL host is not loopback ({}); skip auto-resolve", parts->host);
    return std::nullopt;
  }
  // The script is what the proxy decision is made from, so its own fetch takes the default routing.
  HttpClientOptions options;
  options.protocols = "http,https";
  // The same limit covers connecting and the whole fetch, because whoever asked for the proxy
  // decision waits meanwhile.
  options.connect_timeout = kPacFetchTimeout;
  options.total_timeout = kPacFetchTimeout;
  // Passing no proxy choice also prevents endless recursion: the factory of curl_client_factory
  // asks resolve_effective_proxy, which may lead back to this function.
  auto client = curl_factory_with_proxy_choice(nullptr)(options);
  if (!client) return std::nullopt;
  auto reply = (*client)->get(std::string(text), {});
  if (!reply || reply->body_error || !reply->head.success() || !is_valid_utf8(reply->body)) return std::nullopt;
  return std::move(reply->body);
}

// The script is searched as text and not run, so its conditions have no effect. A usable PROXY
// entry anywhere wins over SOCKS entries, even ones standing before it.
std::optional<std::string> proxy_from_pac(std::string_view script) {
  // Only ASCII letters are changed, byte for byte, so a position found in the upper-case copy is
  // valid in the original script too.
  const std::string upper = [&] {
    std::string u(script);
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  }();
  std::optional<std::string> socks;
  // The trailing blank is part of the word, so "SOCKS " does not match inside "SOCKS5 ". Because
  // of the order, a SOCKS5 entry is preferred to a plain SOCKS one.
  for (std::string_view directive : {"PROXY ", "SOCKS5 ", "SOCKS "}) {
    const bool is_proxy = directive == "PROXY ";
    size_t at = 0;
    while ((at = upper.find(directive, at)) != std::string::npos) {
      size_t from = at + directive.size();
      // Moving past the match before any continue is what lets the loop end.
      at = from;
      size_t to = script.find_first_of(";\"'\r\n", from);
      std::string token(trim_unicode(script.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from)));
      if (token.empty() || ascii_lower(token) == "direct") continue;
      std::string candidate = token.find("://") != std::string::npos ? token
                              : is_proxy                               ? "http://" + token
                                                                       : "socks5h://" + token;
      if (!is_valid_proxy_url(candidate)) continue;
      if (is_proxy) return candidate;
      // Only the first usable SOCKS entry is kept, and it is returned once the whole search has
      // found no PROXY entry.
      if (!socks) socks = candidate;
    }
  }
  return socks;
}

std::optional<std::string> merge_no_proxy(const std::optional<std::string>& user,
                                          const std::vector<std::string>& exceptions) {
  std::optional<std::string> joined;
  if (!exceptions.empty()) {
    std::string j;
    for (size_t i = 0; i < exceptions.size(); ++i) j += (i ? "," : "") + exceptions[i];
    joined = j;
  }
  if (!user && !joined) return std::nullopt;
  // With just one side present its text is passed on trimmed, without dropping doubles or empty
  // items.
  if (!user || !joined) return trimmed_non_empty(user ? user : joined);
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  // The user's entries go first, so on a double their spelling stays. "Localhost, a.com" merged
  // with localhost and *.local gives "Localhost,a.com,*.local".
  for (const std::string* source : std::initializer_list<const std::string*>{&*user, &*joined}) {
    for (auto& item : split_items(*source)) {
      if (item.empty()) continue;
      std::string lower = ascii_lower(item);
      if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) continue;
      kept_lower.push_back(lower);
      kept.push_back(item);
    }
  }
  // Both sides may hold nothing but commas and blanks, which counts as no list.
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "," : "") + kept[i];
  return out;
}

// Decides in a fixed order: the mode none, a manual address, the environment, then the system
// settings. Any mode other than none and manual is handled as system mode. Failures end in
// Inherit, so a caller always gets a decision. It may block for the scutil run and a script fetch.
ResolvedProxy resolve_effective_proxy_with(const ProxySettings& settings, std::chrono::milliseconds scutil_timeout) {
  const std::optional<std::string> n = trimmed_non_empty(settings.no_proxy);
  const std::string mode = ascii_lower(std::string(trim_unicode(settings.mode)));
  if (mode == "none") return ResolvedProxy{ProxyKind::Direct, ProxySource::Direct, {}, std::nullopt};
  if (mode == "manual") {
    std::string url(trim_unicode(settings.url.value_or("")));
    if (is_valid_proxy_url(url)) return ResolvedProxy{ProxyKind::Use, ProxySource::Manual, url, n};
    // A bad manual address does not fall through to the system settings; the child keeps the
    // environment it has.
    log::warn(kTarget, "proxy: manual mode with invalid url; inheriting env");
    return inherit(ProxySource::None);
  }
  // Variables that are already set outrank the system settings. Inherit is enough, since children
  // get them without any help.
  if (env_proxy_set()) return inherit(ProxySource::Env);

  Command cmd("scutil", {"--proxy"});
  cmd.stdin_mode = Stdio::Null;
  auto out = run_process(cmd, scutil_timeout);
  // Also the way out where the tool cannot be started.
  if (!out) return inherit(ProxySource::None);
  if (out->timed_out) {
    log::warn(kTarget, "proxy: scutil --proxy gave no answer within {}ms; inheriting env", scutil_timeout.count());
    return inherit(ProxySource::None);
  }
  if (!out->status.success()) return inherit(ProxySource::None);
  const ScutilProxyTable table = parse_scutil_proxy(utf8_lossy(out->stdout_bytes));
  if (table.keys.empty()) return inherit(ProxySource::None);

  auto value = [&](const char* k) -> const std::string* {
    auto it = table.keys.find(k);
    return it == table.keys.end() ? nullptr : &it->second;
  };
  std::optional<std::string> url;
  ProxySource source = ProxySource::None;
  // The assignments in these conditions are intended: an entry that is off leaves the address
  // empty and the next one is tried. The order is HTTPS, HTTP, SOCKS, then the script.
  if ((url = scutil_proxy_url(table.keys, "HTTPSEnable", "HTTPSProxy", "HTTPSPort"))) {
    source = ProxySource::SystemHttp;
  } else if ((url = scutil_proxy_url(table.keys, "HTTPEnable", "HTTPProxy", "HTTPPort"))) {
    source = ProxySource::SystemHttp;
  } else if (value("SOCKSEnable") && *value("SOCKSEnable") == "1" && value("SOCKSProxy") && value("SOCKSPort")) {
    url = "socks5h://" + *value("SOCKSProxy") + ":" + *value("SOCKSPort");
    source = ProxySource::SystemSocks;
  } else if (value("ProxyAutoConfigEnable") && *value("ProxyAutoConfigEnable") == "1" &&
             value("ProxyAutoConfigURLString")) {
    const std::string& pac_url = *value("ProxyAutoConfigURLString");
    std::optional<std::string> pac = fetch_pac_text(pac_url);
    // The script counts only if it yields a fixed address; otherwise the source stays None and the
    // result below is Inherit.
    if (pac) url = proxy_from_pac(*pac);
    if (url) {
      source = ProxySource::SystemPac;
    } else {
      log::warn(kTarget,
                "proxy: macOS PAC enabled ({}) but could not resolve a static proxy — set Manual URL or enable HTTP "
                "system proxy; TUN is a last resort",
                pac_url);
      log::warn(kTarget, "proxy: system mode has PAC but no resolvable endpoint; traffic may go direct unless TUN is on");
    }
  }
  if (!url) return inherit(ProxySource::None);
  // System exceptions are added to the user's list only here. In manual mode the user's list is
  // used alone.
  return ResolvedProxy{ProxyKind::Use, source, *url, merge_no_proxy(n, table.exceptions)};
}

// The settings are loaded and the decision made afresh on each call, so nothing has to be reset
// after a change, but each call may pay for the scutil run.
ResolvedProxy resolve_effective_proxy() {
  const AppSettings s = load_settings();
  return resolve_effective_proxy_with(ProxySettings{s.proxyMode, proxy_url_with_password(s.proxyUrl), s.proxyNoProxy});
}

std::string proxy_bypass_list(const ResolvedProxy& decision) {
  // The loopback entries are put in front whatever the user has set, so local servers are reached
  // without the proxy.
  std::string list = kLoopbackNoProxy;
  if (auto extra = trimmed_non_empty(decision.no_proxy)) list += "," + *extra;
  return list;
}

// Eight pairs for a proxy in use, none otherwise. An empty result does not tell Inherit from
// Direct, so code that must clear variables has to look at the kind, as apply_proxy_decision_env
// does.
std::vector<std::pair<std::string, std::string>> proxy_env_pairs(const ResolvedProxy& decision) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (decision.kind != ProxyKind::Use) return pairs;
  for (const char* var : kProxyVars) pairs.emplace_back(var, decision.url);
  const std::string bypass = proxy_bypass_list(decision);
  for (const char* var : kNoProxyVars) pairs.emplace_back(var, bypass);
  return pairs;
}

void apply_proxy_decision_env(Command& cmd, const ResolvedProxy& decision) {
  switch (decision.kind) {
    case ProxyKind::Inherit:
      return;
    case ProxyKind::Direct:
      // A child would otherwise take over the workbench's own variables, so Direct has to remove
      // them, the bypass lists included.
      for (const char* var : kProxyVars) cmd.remove_env(var);
      for (const char* var : kNoProxyVars) cmd.remove_env(var);
      return;
    case ProxyKind::Use:
      log::info(kTarget, "proxy: child uses {} (source={})", redact_proxy_url(decision.url),
                proxy_source_name(decision.source));
      for (auto& [k, v] : proxy_env_pairs(decision)) cmd.set_env(k, v);
      return;
  }
}

void apply_proxy_env(Command& cmd) { apply_proxy_decision_env(cmd, resolve_effective_proxy()); }
void apply_proxy_env_async(Command& cmd) { apply_proxy_decision_env(cmd, resolve_effective_proxy()); }

// Gives the HTTP client the same decision that children get through their environment. The address
// is checked again because system entries are put together from host and port without a check.
HttpProxy http_proxy_for(const ResolvedProxy& decision) {
  switch (decision.kind) {
    case ProxyKind::Inherit: return HttpProxy{};
    case ProxyKind::Direct: return HttpProxy{HttpProxy::Mode::Direct, {}, {}};
    case ProxyKind::Use: {
      auto parts = parse_url(decision.url);
      std::string error;
      if (!parts) {
        error = "not a URL";
      } else if (parts->scheme != "http" && parts->scheme != "https" && parts->scheme != "socks5" &&
                 parts->scheme != "socks5h") {
        error = "unsupported proxy scheme";
      } else if (parts->host.empty()) {
        error = "no proxy host";
      }
      if (!error.empty()) {
        log::warn(kTarget, "proxy: invalid proxy {} ({}); using default routing", redact_proxy_url(decision.url), error);
        // An unusable address falls back to default routing instead of making each request fail.
        return HttpProxy{};
      }
      // The original text is handed on, not the parsed parts, so a user name and password in it
      // are kept.
      return HttpProxy{HttpProxy::Mode::Use, std::string(trim_ascii(decision.url)), proxy_bypass_list(decision)};
    }
  }
  return HttpProxy{};
}

HttpClientFactory curl_client_factory() {
  // The decision is made when the factory calls this function, not when the factory is created, so
  // later settings changes are picked up.
  return curl_factory_with_proxy_choice([] { return http_proxy_for(resolve_effective_proxy()); });
}

}  // namespace morvet
