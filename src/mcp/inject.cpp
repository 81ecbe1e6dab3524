// Session MCP server injection, the stored-credential decision and the AuthRequired holds.
#include "mcp/inject.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "account/aux_services.hpp"
#include "agent_env/cli_probe.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "mcp/bearer.hpp"
#include "mcp/credentials.hpp"
#include "mcp/oauth_refresh.hpp"
#include "mcp/prefs.hpp"
#include "mcp/server_list.hpp"
#include "providers/config_tables.hpp"
#include "stores/settings.hpp"

#ifndef MORVET_AUX_SOURCE_DIR
#define MORVET_AUX_SOURCE_DIR ""
#endif
#ifndef MORVET_AUX_BUILD_DIR
#define MORVET_AUX_BUILD_DIR ""
#endif

namespace morvet {

namespace {

constexpr const char* kInjectLog = "morvet_gui_lib::extensions";
constexpr const char* kAuxScript = "scripts/official-aux-mcp.mjs";
constexpr uint64_t kExpiryMargin = 60;
constexpr const char* kVidrelDomains[] = {"vidrel.com", "vidrel.ai"};
constexpr std::chrono::seconds kWhichLimit{10};

std::mutex g_hooks_mu;
McpInjectHooks g_hooks;

McpInjectHooks hooks() {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  McpInjectHooks h = g_hooks;
  if (!h.custom_main_model) h.custom_main_model = [] { return custom_provider_model().has_value(); };
  if (!h.has_official_credentials) h.has_official_credentials = [] { return has_official_credentials(); };
  if (!h.prepare_aux_home) h.prepare_aux_home = [] { return prepare_official_aux_home(); };
  if (!h.aux_script) h.aux_script = [] { return find_official_aux_script(); };
  return h;
}

bool blank(const std::optional<std::string>& s) { return !s || trim_unicode(*s).empty(); }

Json name_value(const std::string& name, const std::string& value) { return Json{{"name", name}, {"value", value}}; }

Json pairs_array(const std::optional<StringMap>& map) {
  Json out = Json::array();
  if (map) {
    for (const auto& [k, v] : *map) out.push_back(name_value(k, v));
  }
  return out;
}

// Members in byte order of their keys, as the agent's protocol shapes are read.
Json remote_element(const McpServerConfig& s, const std::optional<std::string>& token) {
  Json headers = pairs_array(s.headers);
  if (token) {
    Json kept = Json::array();
    for (auto& h : headers) {
      if (ascii_lower(h["name"].get<std::string>()) != "authorization") kept.push_back(h);
    }
    kept.push_back(name_value("Authorization", "Bearer " + *token));
    headers = std::move(kept);
  }
  const bool sse = s.transport && ascii_lower(*s.transport) == "sse";
  Json e = Json::object();
  e["headers"] = std::move(headers);
  e["name"] = std::string(trim_unicode(s.name));
  e["type"] = sse ? "sse" : "http";
  e["url"] = std::string(trim_unicode(*s.url));
  return e;
}

Json local_element(const McpServerConfig& s) {
  Json e = Json::object();
  e["args"] = s.args ? Json(*s.args) : Json::array();
  e["command"] = std::string(trim_unicode(*s.command));
  e["env"] = pairs_array(s.env);
  e["name"] = std::string(trim_unicode(s.name));
  return e;
}

std::optional<std::string> which(const char* name) {
  Command cmd("which", {name});
  cmd.stderr_mode = Stdio::Null;
  auto out = run_process(cmd, std::chrono::duration_cast<std::chrono::milliseconds>(kWhichLimit));
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  std::string path(trim_unicode(utf8_lossy(out->stdout_bytes)));
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<Json> aux_element(bool with_user_mcp, const McpInjectHooks& h) {
  if (!h.has_official_credentials()) return std::nullopt;
  const auto script = h.aux_script();
  if (!script) return std::nullopt;
  auto aux_home = h.prepare_aux_home();
  if (!aux_home) return std::nullopt;
  const AppSettings settings = load_settings();
  const auto cli = resolve_agent_cli(settings.manualCliPath);
  if (blank(cli.path)) return std::nullopt;
  std::string node = which("node").value_or("");
  if (node.empty()) node = which("nodejs").value_or("node");
  const std::string home = path_text(*aux_home);
  Json env = Json::array();
  env.push_back(name_value("OFFICIAL_AUX_HOME", home));
  env.push_back(name_value("OFFICIAL_AUX_MODEL", kOfficialAuxModel));
  env.push_back(name_value("OFFICIAL_AUX_CLI", *cli.path));
  env.push_back(name_value("MORVET_HOME", home));
  Json e = Json::object();
  e["args"] = Json::array({path_text(*script)});
  e["command"] = node;
  e["env"] = std::move(env);
  e["name"] = kOfficialAuxServerName;
  log_emit(LogLevel::Info, kInjectLog, "injecting official-aux MCP first (custom main only)",
           {{"with_user_mcp", with_user_mcp ? "true" : "false"}});
  return e;
}

// From `from` on: the characters up to a blank, a control or non-ASCII byte, or a quote.
std::string collect_url(std::string_view text, size_t from) {
  while (from < text.size() && (text[from] == '"' || text[from] == '\'')) ++from;
  std::string out;
  for (size_t i = from; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 33 || c > 126 || c == '"' || c == '\'') break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<std::string> reported_host(std::string_view text) {
  for (std::string_view marker : {std::string_view("resource_metadata=\""), std::string_view("resource_metadata='"),
                                  std::string_view("resource_metadata=")}) {
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    if (auto host = mcp_url_host(collect_url(text, at + marker.size()))) return host;
  }
  const size_t https = text.find("https://");
  if (https != std::string_view::npos) return mcp_url_host(collect_url(text, https));
  return std::nullopt;
}

// Hosts whose refresh worker runs; true when another report came in meanwhile.
std::mutex g_workers_mu;
std::condition_variable g_workers_cv;
std::map<std::string, bool> g_workers;

void run_host_worker(const std::string& host) {
  while (true) {
    silent_refresh_after_auth_required(host);
    std::lock_guard<std::mutex> g(g_workers_mu);
    auto it = g_workers.find(host);
    if (it != g_workers.end() && it->second) {
      it->second = false;
      continue;
    }
    g_workers.erase(host);
    g_workers_cv.notify_all();
    return;
  }
}

void start_host_worker(const std::string& host) {
  {
    std::lock_guard<std::mutex> g(g_workers_mu);
    auto [it, fresh] = g_workers.try_emplace(host, false);
    if (!fresh) {
      it->second = true;
      return;
    }
  }
  if (!spawn_named_thread("mcp-refresh", [host] { run_host_worker(host); })) {
    // The hold is in place; it ages out or a configuration edit lifts it.
    std::lock_guard<std::mutex> g(g_workers_mu);
    g_workers.erase(host);
  }
}

}  // namespace

void set_mcp_inject_hooks(McpInjectHooks h) {
  std::lock_guard<std::mutex> g(g_hooks_mu);
  g_hooks = std::move(h);
}

std::vector<fs::path> official_aux_script_candidates(const fs::path& source_dir, const fs::path& build_dir,
                                                     const std::optional<fs::path>& exe) {
  // Only the places the workbench put the script itself: a script found in the current folder or its
  // parent is whatever repository the user opened, and node would run it at every session start.
  std::vector<fs::path> out;
  if (!exe) return out;
  const fs::path exe_folder = exe->parent_path().lexically_normal();
  if (!source_dir.empty() && !build_dir.empty() && path_starts_with(exe_folder, build_dir.lexically_normal()))
    out.push_back(source_dir / ".." / kAuxScript);
  // Three levels above the file: the application folder of an installed tree (usr/bin) or of a bundle
  // (Contents/MacOS); a bundle's script may also lie beside it, in the folder holding it.
  fs::path up = *exe;
  for (int level = 1; level <= 4; ++level) {
    if (!up.has_relative_path()) break;
    up = up.parent_path();
    if (level == 3) out.push_back(up / kAuxScript);
    const bool bundle = exe_folder.filename() == "MacOS" && exe_folder.parent_path().filename() == "Contents";
    if (level == 4 && bundle) out.push_back(up / kAuxScript);
  }
  return out;
}

std::optional<std::filesystem::path> find_official_aux_script() {
  std::error_code ec;
  std::optional<fs::path> exe;
  if (fs::path e = fs::read_symlink("/proc/self/exe", ec); !ec && e.is_absolute()) exe = std::move(e);
  for (const auto& c : official_aux_script_candidates(MORVET_AUX_SOURCE_DIR, MORVET_AUX_BUILD_DIR, exe)) {
    const fs::path real = fs::canonical(c, ec);
    const fs::path p = ec ? c : real;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::string_view mcp_inject_decision_name(McpInjectDecision d) {
  switch (d) {
    case McpInjectDecision::NotRemote: return "NotRemote";
    case McpInjectDecision::Usable: return "Usable";
    case McpInjectDecision::Missing: return "Missing";
    case McpInjectDecision::Expired: return "Expired";
    case McpInjectDecision::Rejected: return "Rejected";
  }
  return "Missing";
}

std::optional<std::string> mcp_url_host(std::string_view url) {
  std::string_view u = trim_unicode(url);
  if (starts_with(u, "https://")) u.remove_prefix(8);
  else if (starts_with(u, "http://")) u.remove_prefix(7);
  else return std::nullopt;
  u = trim_unicode(u.substr(0, u.find_first_of("/?#")));
  const size_t at = u.rfind('@');
  if (at != std::string_view::npos) u = u.substr(at + 1);
  u = trim_unicode(u.substr(0, u.find(':')));
  if (u.empty()) return std::nullopt;
  return ascii_lower(u);
}

std::optional<std::string> mcp_authorization_header(const McpServerConfig& server) {
  if (!server.headers) return std::nullopt;
  for (const auto& [k, v] : *server.headers) {
    if (ascii_lower(k) != "authorization") continue;
    const std::string_view t = trim_unicode(v);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

bool is_bearer_mcp_server(const McpServerConfig& server) {
  if (blank(server.url)) return false;
  if (ascii_lower(server.name).find("vidrel") != std::string::npos) return true;
  const std::string url = ascii_lower(*server.url);
  for (const char* d : kVidrelDomains) {
    if (url.find(d) != std::string::npos) return true;
  }
  return mcp_authorization_header(server).has_value();
}

McpInjectChoice apply_mcp_credentials(const McpServerConfig& server, uint64_t now) {
  if (blank(server.url)) return {McpInjectDecision::NotRemote, std::nullopt};
  const bool bearer = is_bearer_mcp_server(server);
  if (bearer) (void)refresh_mcp_token(server.name, false);
  enum class State { None, Expiring, NoToken, Valid } state;
  const auto cred = load_mcp_credentials(server.name);
  const uint64_t limit = now > UINT64_MAX - kExpiryMargin ? UINT64_MAX : now + kExpiryMargin;
  if (!cred) state = State::None;
  else if (cred->expires_at && *cred->expires_at <= limit) state = State::Expiring;
  else if (trim_unicode(cred->access_token).empty()) state = State::NoToken;
  else state = State::Valid;

  McpInjectChoice choice{McpInjectDecision::Usable, std::nullopt};
  const auto own = mcp_authorization_header(server);
  if (state != State::Valid && [&] {
        auto host = mcp_url_host(*server.url);
        return host && auth_required_host_held(*host);
      }()) {
    choice.decision = McpInjectDecision::Rejected;
  } else {
    switch (state) {
      case State::Valid: choice.token = std::string(trim_unicode(cred->access_token)); break;
      case State::None:
        if (!own && bearer) choice.decision = McpInjectDecision::Missing;
        break;
      case State::NoToken:
        if (!own) choice.decision = McpInjectDecision::Missing;
        break;
      case State::Expiring: {
        if (!own) {
          choice.decision = McpInjectDecision::Expired;
          break;
        }
        std::string_view h = *own;
        if (starts_with(h, "Bearer ") || starts_with(h, "bearer ")) h.remove_prefix(7);
        if (trim_unicode(h) == trim_unicode(cred->access_token)) choice.decision = McpInjectDecision::Expired;
        break;
      }
    }
  }
  if (choice.decision != McpInjectDecision::Usable) {
    log_emit(LogLevel::Info, kInjectLog, "skip mcpServers inject (would AuthRequired)",
             {{"server", server.name}, {"decision", std::string(mcp_inject_decision_name(choice.decision))}});
  }
  return choice;
}

Json build_session_mcp_servers(const std::string& cwd) {
  const McpInjectHooks h = hooks();
  const AppSettings settings = load_settings();
  const bool aux = settings.officialAuxInject && h.custom_main_model() && h.has_official_credentials();
  const bool with_user = aux && load_settings().officialAuxWithUserMcp;
  Json list = Json::array();
  if (!aux || with_user) {
    const ExtensionsPrefs prefs = load_extensions_prefs();
    std::vector<McpServerConfig> kept;
    for (auto& s : list_mcp_servers(cwd)) {
      if (extension_enabled(prefs.mcp, s.name)) kept.push_back(std::move(s));
    }
    for (const auto& s : kept) {
      if (!blank(s.url) && is_bearer_mcp_server(s)) (void)refresh_mcp_token(s.name, false);
    }
    const uint64_t now = mcp_unix_now_secs();
    for (const auto& s : kept) {
      if (trim_unicode(s.name).empty()) continue;
      if (!blank(s.url)) {
        auto choice = apply_mcp_credentials(s, now);
        if (choice.decision == McpInjectDecision::Usable) list.push_back(remote_element(s, choice.token));
      } else if (!blank(s.command)) {
        list.push_back(local_element(s));
      }
    }
  }
  Json out = Json::array();
  for (auto& e : list) {
    if (e["name"] != kOfficialAuxServerName) out.push_back(std::move(e));
  }
  if (!aux) return out;
  if (auto e = aux_element(with_user, h)) out.insert(out.begin(), std::move(*e));
  return out;
}

bool wait_mcp_auth_workers_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(g_workers_mu);
  return g_workers_cv.wait_for(g, limit, [] { return g_workers.empty(); });
}

void note_mcp_auth_required(const std::string& text) {
  if (text.find("AuthRequired") == std::string::npos && ascii_lower(text).find("authrequired") == std::string::npos) {
    return;
  }
  const auto host = reported_host(text);
  if (!host) {
    log::debug(kInjectLog, "mcp inject: AuthRequired stderr (no host parsed)");
    return;
  }
  hold_auth_required_host(*host);
  log_emit(LogLevel::Warn, kInjectLog, "AuthRequired for host — suppress inject until refresh or re-auth",
           {{"host", *host}});
  start_host_worker(*host);
}

void silent_refresh_after_auth_required(const std::string& host_in) {
  const std::string host = ascii_lower(host_in);
  bool restored = false;
  for (const auto& s : list_mcp_servers()) {
    if (blank(s.url) || mcp_url_host(*s.url) != host) continue;
    const auto outcome = refresh_mcp_token(s.name, true);
    if (outcome == McpRefreshOutcome::Refreshed) {
      log_emit(LogLevel::Info, kInjectLog, "forced silent refresh after AuthRequired succeeded",
               {{"server", s.name}, {"host", host}});
      restored = true;
    } else {
      log_emit(LogLevel::Debug, kInjectLog, "forced silent refresh after AuthRequired did not restore token",
               {{"server", s.name}, {"host", host}, {"result", std::string(mcp_refresh_outcome_name(outcome))}});
    }
  }
  if (restored) release_auth_required_host(host);
}

}  // namespace morvet
