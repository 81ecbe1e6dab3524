// The merged MCP server list and its cache, the AuthRequired holds, and the clocks.
#include "mcp/server_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "agent_config/agent_home_config.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/cli_run.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// What is read of each stream of `mcp list --json` or `inspect --json`: every server of a listing
// fits many times over.
constexpr size_t kCliListingBytes = size_t{1} << 20;

// Each mutex here guards only the variable declared right after it. No function in this file holds
// two of them at once, so there is no lock order to keep; new code should stay that way.
std::mutex g_clock_mu;
McpClock g_clock;
std::mutex g_timings_mu;
McpListTimings g_timings;

McpListTimings current_timings() {
  std::lock_guard<std::mutex> g(g_timings_mu);
  return g_timings;
}

// The single cached result. A new list replaces the whole entry, so switching to another agent
// config path drops the earlier one.
struct ListCacheEntry {
  uint64_t key = 0;
  std::chrono::steady_clock::time_point stored_at;
  fs::path agent_config;
  std::vector<McpServerConfig> servers;
};
std::mutex g_cache_mu;
std::optional<ListCacheEntry> g_cache;

std::mutex g_hosts_mu;
// Host to the moment its hold began, as told by mcp_steady_now.
std::map<std::string, std::chrono::steady_clock::time_point> g_held_hosts;

// Modification time in whole milliseconds: 1700000000 s and 250900000 ns give 1700000000250. A
// file that cannot be examined, or one dated before 1970, gives 0, so a file that appears later
// changes the value.
uint64_t config_mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec / 1000000);
}

// One run of the agent CLI with these arguments; its output as JSON when it exited 0 in time.
std::optional<Json> run_cli_json(const std::vector<std::string>& args, const std::optional<std::string>& cwd) {
  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  if (!cli.found || !cli.path) return std::nullopt;
  const auto wait = current_timings().cli_wait;
  auto [tx, rx] = Channel<CliRunOutcome>::make();
  // The deadline is fixed before the job starts, so time spent launching counts against the same
  // wait that the job itself is given.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  CliJobInput in{*cli.path, args, std::nullopt, std::nullopt, wait, kCliListingBytes};
  if (cwd) in.cwd = fs::path(*cwd);
  if (!start_cli_job(run_cli_job_plain_in_dir, std::move(tx), std::move(in))) return std::nullopt;
  auto outcome = rx.receive_until(deadline);
  if (!outcome || !outcome->finished || outcome->exit_code != 0) return std::nullopt;
  // A cut listing is not one JSON document (and would drop servers unseen): this source yields nothing,
  // as for any output that is not JSON. The runner logged the cut.
  if (outcome->stdout_dropped > 0) return std::nullopt;
  auto parsed = parse_json(trim_unicode(utf8_lossy(outcome->stdout_bytes)));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> string_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A list without strings still yields an empty vector, which is distinct from the nullopt of an
// absent or non-array member. Other elements are dropped: ["-y", 3] gives ["-y"].
std::optional<std::vector<std::string>> string_list_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Unlike the list reader above, an empty object comes back as nullopt, because
// json_object_to_string_map reports nothing to keep that way.
std::optional<StringMap> map_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  return json_object_to_string_map(*it);
}

// Name, scope and transport are left to the callers, since the sources spell them differently. A
// member of the wrong type counts as absent.
void fill_common(McpServerConfig& s, const Json& o) {
  s.command = string_member(o, "command");
  s.args = string_list_member(o, "args");
  s.env = map_member(o, "env");
  s.url = string_member(o, "url");
  s.headers = map_member(o, "headers");
  auto en = o.find("enabled");
  if (en != o.end() && en->is_boolean()) s.enabled = en->get<bool>();
}

// Call it after fill_common and after any stated transport is set, because it looks at those
// fields. An entry with both url and command becomes "http".
void infer_transport(McpServerConfig& s) {
  if (s.transport) return;
  if (s.url) s.transport = "http";
  else if (s.command) s.transport = "stdio";
}

// Takes a bare array, or an object holding the array under "servers" or else "mcpServers". Listing
// order and repeated names are kept as they came.
std::vector<McpServerConfig> from_cli_listing(const Json& doc) {
  const Json* arr = nullptr;
  if (doc.is_array()) arr = &doc;
  else if (doc.is_object() && doc.contains("servers") && doc["servers"].is_array()) arr = &doc["servers"];
  else if (doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_array()) arr = &doc["mcpServers"];
  std::vector<McpServerConfig> out;
  if (!arr) return out;
  for (const auto& el : *arr) {
    if (!el.is_object()) continue;
    McpServerConfig s;
    // A missing, non-string or blank name ends up empty here and the entry is skipped.
    s.name = std::string(trim_unicode(string_member(el, "name").value_or("")));
    if (s.name.empty()) continue;
    fill_common(s, el);
    s.scope = string_member(el, "scope");
    s.transport = string_member(el, "transport");
    infer_transport(s);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<McpServerConfig> from_morvet_json(const fs::path& path) {
  std::vector<McpServerConfig> out;
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text) return out;
  auto doc = parse_json(trim_unicode(*text));
  if (!doc || !doc->is_object()) return out;
  const bool has_key = doc->contains("mcpServers");
  const Json* map = nullptr;
  if (has_key && (*doc)["mcpServers"].is_object()) {
    map = &(*doc)["mcpServers"];
  } else {
    // Without a wrapper object the root itself may map names to servers. A root with no object
    // among its values, such as {"theme": "dark"}, cannot.
    bool any_object = false;
    for (const auto& [k, v] : doc->items()) any_object = any_object || v.is_object();
    if (!any_object) return out;
    map = &*doc;
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : map->items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    const Json& v = (*map)[key];
    McpServerConfig s;
    s.name = std::string(trim_unicode(key));
    if (s.name.empty() || !v.is_object()) continue;
    // At a bare root, unrelated settings objects sit beside servers, so an entry must show a
    // server key: {"window": {"width": 800}} is passed over.
    if (!has_key && !(v.contains("command") || v.contains("url") || v.contains("type") || v.contains("args"))) continue;
    fill_common(s, v);
    // A "type" member decides even when it is no string; the transport is then inferred.
    s.transport = v.contains("type") ? string_member(v, "type") : string_member(v, "transport");
    infer_transport(s);
    s.scope = "user";
    out.push_back(std::move(s));
  }
  // Trimming can change the order of the raw keys, hence the second sort. It is stable so that
  // equal names keep raw key order: " a" and "a" both become "a", with the one from "a" last, and
  // that one wins when compute_servers merges them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<McpServerConfig> from_inspect_report(const Json& doc) {
  std::vector<McpServerConfig> out;
  if (!doc.is_object()) return out;
  const Json* arr = doc.contains("mcpServers") ? &doc["mcpServers"] : (doc.contains("mcp") ? &doc["mcp"] : nullptr);
  if (!arr || !arr->is_array()) return out;
  for (const auto& el : *arr) {
    if (!el.is_object()) continue;
    McpServerConfig s;
    s.name = std::string(trim_unicode(string_member(el, "name").value_or("")));
    if (s.name.empty()) continue;
    if (auto t = string_member(el, "transport")) s.transport = ascii_lower(*t);
    std::string target(trim_unicode(string_member(el, "target").value_or("")));
    if (!target.empty()) {
      const bool remote = s.transport == "sse" || s.transport == "http";
      if (remote || starts_with(target, "http://") || starts_with(target, "https://")) s.url = target;
      else s.command = target;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A later file replaces a server's whole record; fields are not combined. An unreadable file
// leaves what was merged so far.
void merge_toml_file(std::map<std::string, McpServerConfig>& merged, const fs::path& path) {
  auto text = read_whole_file(path, kConfigFileCap);
  if (!text) return;
  for (auto& s : parse_mcp_servers_toml(*text)) merged.insert_or_assign(s.name, std::move(s));
}

// Sources are tried in order, and the first that yields servers ends the search: the CLI listing,
// then the files merged together, then the inspect report. Both CLI runs can use up their wait, so
// a call may block for about twice cli_wait.
std::vector<McpServerConfig> compute_servers(const std::optional<std::string>& cwd, const fs::path& agent_config) {
  if (auto doc = run_cli_json({"mcp", "list", "--json"}, cwd)) {
    auto listed = from_cli_listing(*doc);
    if (!listed.empty()) return listed;
  }
  // Files are merged from lowest to highest precedence, so a name defined in both .morvet.json and
  // agent_config keeps the agent_config record. The map also sorts the result by name.
  std::map<std::string, McpServerConfig> merged;
  const fs::path home = user_home_dir();
  for (auto& s : from_morvet_json(home / ".morvet" / ".morvet.json")) merged.insert_or_assign(s.name, std::move(s));
  merge_toml_file(merged, home / ".zivo" / "config.toml");
  merge_toml_file(merged, home / ".morvet" / "config.toml");
  merge_toml_file(merged, agent_config);
  if (!merged.empty()) {
    std::vector<McpServerConfig> out;
    for (auto& [name, s] : merged) out.push_back(std::move(s));
    return out;
  }
  if (auto doc = run_cli_json({"inspect", "--json"}, cwd)) return from_inspect_report(*doc);
  return {};
}

}  // namespace

// A clock whose functions are empty brings back the real time.
void set_mcp_clock(McpClock clock) {
  std::lock_guard<std::mutex> g(g_clock_mu);
  g_clock = std::move(clock);
}

// The function is copied under the lock and called after it is released, so a replacement clock
// may itself call set_mcp_clock without deadlock.
std::chrono::steady_clock::time_point mcp_steady_now() {
  std::function<std::chrono::steady_clock::time_point()> f;
  {
    std::lock_guard<std::mutex> g(g_clock_mu);
    f = g_clock.steady;
  }
  return f ? f() : std::chrono::steady_clock::now();
}

uint64_t mcp_unix_now_secs() {
  std::function<uint64_t()> f;
  {
    std::lock_guard<std::mutex> g(g_clock_mu);
    f = g_clock.unix_secs;
  }
  if (f) return f();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

void set_mcp_list_timings(McpListTimings timings) {
  std::lock_guard<std::mutex> g(g_timings_mu);
  g_timings = timings;
}

// Nulls are dropped and other non-strings become their JSON text: {"PORT": 8080, "DEBUG": true,
// "X": null} gives PORT "8080" and DEBUG "true". If nothing remains the result is nullopt, not an
// empty map.
std::optional<StringMap> json_object_to_string_map(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  StringMap out;
  for (const auto& [k, v] : value.items()) {
    if (v.is_null()) continue;
    out[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<McpServerConfig> list_mcp_servers(const std::optional<std::string>& cwd_in) {
  std::optional<std::string> cwd;
  if (cwd_in && !trim_unicode(*cwd_in).empty()) cwd = std::string(trim_unicode(*cwd_in));
  const AppSettings settings = load_settings();
  const fs::path agent_config = agent_config_toml_path(settings.sessionDataMode);
  const fs::path user_config = user_home_dir() / ".zivo" / "config.toml";
  // The newer of the two times is the key: 5000 and 7000 give 7000, and saving the first file at
  // 9000 gives 9000. It is read before the servers are computed, so a save during that work makes
  // the next call miss the cache.
  const uint64_t key = std::max(config_mtime_ms(agent_config), config_mtime_ms(user_config));
  const auto ttl = current_timings().cache_ttl;
  {
    std::lock_guard<std::mutex> g(g_cache_mu);
    // Age is measured on the real steady clock, so set_mcp_clock does not move the cache's expiry.
    if (g_cache && std::chrono::steady_clock::now() - g_cache->stored_at < ttl && g_cache->key == key &&
        path_components_eq(g_cache->agent_config, agent_config)) {
      return g_cache->servers;
    }
  }
  // Runs without the lock because it may wait on the CLI. Callers that miss at the same time each
  // compute a list, and the last to finish is the one kept.
  std::vector<McpServerConfig> servers = compute_servers(cwd, agent_config);
  {
    std::lock_guard<std::mutex> g(g_cache_mu);
    g_cache = ListCacheEntry{key, std::chrono::steady_clock::now(), agent_config, servers};
  }
  return servers;
}

// Drops the auth holds along with the list, so a held host is free again at once.
void invalidate_mcp_server_cache() {
  {
    std::lock_guard<std::mutex> g(g_cache_mu);
    g_cache.reset();
  }
  std::lock_guard<std::mutex> g(g_hosts_mu);
  g_held_hosts.clear();
}

void hold_auth_required_host(const std::string& host) {
  // The clock is read before locking, which keeps a replacement clock from running under
  // g_hosts_mu. Holding a host again restarts its period.
  const auto now = mcp_steady_now();
  std::lock_guard<std::mutex> g(g_hosts_mu);
  g_held_hosts[host] = now;
}

bool auth_required_host_held(const std::string& host) {
  const auto now = mcp_steady_now();
  std::lock_guard<std::mutex> g(g_hosts_mu);
  // Every check sweeps out all expired holds, not just this host's, so old hosts do not pile up. A
  // hold exactly kAuthRequiredHold old has ended.
  for (auto it = g_held_hosts.begin(); it != g_held_hosts.end();) {
    if (now - it->second >= kAuthRequiredHold) it = g_held_hosts.erase(it);
    else ++it;
  }
  return g_held_hosts.count(host) > 0;
}

void release_auth_required_host(const std::string& host) {
  std::lock_guard<std::mutex> g(g_hosts_mu);
  g_held_hosts.erase(host);
}

}  // namespace morvet
