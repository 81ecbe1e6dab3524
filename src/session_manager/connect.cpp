// Connecting a session (no-op, promotion, unparking, warm reuse, cold spawn, mock, fork), the pre-warm
// pool, and the composer preferences that agents are started with.
#include "session_manager/connect.hpp"
#include "session_manager/tables.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "acp/client.hpp"
#include "agent_config/prefs.hpp"
#include "agent_env/cli_probe.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "providers/agent_home_route.hpp"
#include "providers/config_tables.hpp"
#include "session_manager/events.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/turn_journal.hpp"
#include "stores/projects.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kConnectTarget = "morvet_gui_lib::session_manager::connect";

bool blank(const std::optional<std::string>& s) { return !s || trim_unicode(*s).empty(); }
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (blank(s)) return std::nullopt;
  return std::string(trim_unicode(*s));
}


std::optional<Project> find_project(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (auto& p : load_projects()) {
    if (p.id == *id) return p;
  }
  return std::nullopt;
}

void log_fields(LogLevel level, std::string_view target, std::string message, std::vector<LogField> fields) {
  if (log_enabled(level, target)) log_emit(level, target, std::move(message), std::move(fields));
}

std::string opt_text(const std::optional<std::string>& s) { return s.value_or(""); }

// NUL characters removed, trimmed, at most 32768 characters; none when empty.
std::optional<std::string> normalize_system_prompt_override(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string no_nul;
  for (char c : *text) {
    if (c != '\0') no_nul.push_back(c);
  }
  std::string t = utf8_first_chars(trim_unicode(no_nul), 32768);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// ---- composer preferences ------------------------------------------------------------------------

ComposerPrefsScope parse_scope_kind(std::string_view text) {
  const std::string t = ascii_lower(trim_unicode(text));
  if (t == "project") return ComposerPrefsScope::Project;
  if (t == "session") return ComposerPrefsScope::Session;
  return ComposerPrefsScope::Global;
}

void to_json(Json& j, const ResolvedComposerPrefs& p) {
  j = Json{{"modelId", p.modelId}, {"effort", p.effort}, {"mode", p.mode},
           {"permissionPolicy", p.permissionPolicy}, {"scope", p.scope}, {"source", p.source}};
}

ResolvedComposerPrefs resolve_composer_prefs(const std::optional<std::string>& project_id_in,
                                             const std::optional<std::string>& session_id) {
  const AppSettings settings = load_settings();
  const ComposerPrefsScope scope = parse_scope_kind(settings.composerPrefsScope);
  auto global_or = [](const std::optional<std::string>& v, const char* dflt) {
    return blank(v) ? std::string(dflt) : *v;
  };
  const std::string g_model = global_or(settings.modelId, kDefaultComposerModel);
  const std::string g_effort = global_or(settings.effort, kDefaultComposerEffort);
  const std::string g_mode = global_or(settings.mode, kDefaultComposerMode);
  const std::string g_policy = global_or(settings.permissionPolicy, kDefaultComposerPolicy);

  std::optional<std::string> project_id = project_id_in;
  std::optional<SessionMeta> session;
  if (session_id) {
    for (auto& r : load_sessions_index()) {
      if (r.id == *session_id) {
        session = r;
        break;
      }
    }
    if (session && session->projectId) project_id = session->projectId;
  }
  std::optional<Project> project = find_project(project_id);

  ResolvedComposerPrefs out;
  std::string policy_text;
  if (project && !project->trusted) {
    policy_text = "ask";
  } else if (session && !blank(session->permissionPolicy)) {
    policy_text = *session->permissionPolicy;
  } else if (project && !blank(project->permissionPolicy)) {
    policy_text = *project->permissionPolicy;
  } else {
    policy_text = g_policy;
  }
  out.permissionPolicy = std::string(permission_policy_name(parse_permission_policy(policy_text)));

  out.modelId = g_model;
  out.effort = g_effort;
  out.mode = g_mode;
  out.scope = scope == ComposerPrefsScope::Global ? "global" : scope == ComposerPrefsScope::Project ? "project" : "session";
  out.source = "global";
  auto overlay = [](std::string& dst, const std::optional<std::string>& v) {
    if (v && !v->empty()) dst = *v;
  };
  if (scope != ComposerPrefsScope::Global && project) {
    overlay(out.modelId, project->modelId);
    overlay(out.effort, project->effort);
    overlay(out.mode, project->mode);
    out.source = "project";
  }
  if (scope == ComposerPrefsScope::Session && session) {
    overlay(out.modelId, session->modelId);
    overlay(out.effort, session->effort);
    overlay(out.mode, session->mode);
    out.source = "session";
  }
  return out;
}

std::optional<std::string> parse_sandbox_profile(std::string_view text) {
  auto t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  std::string l = ascii_lower(t);
  for (const char* p : {"off", "strict", "devbox", "workspace", "read-only"}) {
    if (l == p) return l;
  }
  return std::nullopt;
}

std::string resolve_agent_model_id(std::string_view model) {
  if (auto custom = custom_provider_model()) return *custom;
  std::string t(trim_unicode(model));
  if (t.empty() || ascii_lower(t) == "zivo" || starts_with(t, "zivo-") || starts_with(t, "zivo_") ||
      is_custom_provider_model(t))
    return kDefaultComposerModel;
  return t;
}

// ---- connect helpers -----------------------------------------------------------------------------

std::string describe_reuse_mismatch(const ProcessFingerprint& p, bool alive, const ProcessFingerprint& t) {
  std::vector<std::string> parts;
  if (!alive) parts.push_back("dead");
  if (p.policy != t.policy) {
    parts.push_back(fmt::format("policy {}≠{}", permission_policy_name(p.policy), permission_policy_name(t.policy)));
  }
  if (!p.effort || p.effort != t.effort) parts.push_back(fmt::format("effort {}≠{}", opt_text(p.effort), opt_text(t.effort)));
  const std::string ps = p.sandbox_profile.value_or("off");
  const std::string ts = t.sandbox_profile.value_or("off");
  if (ps != ts) parts.push_back(fmt::format("sandbox {}≠{}", ps, ts));
  if (p.custom_route != t.custom_route) parts.push_back(fmt::format("route custom={}≠{}", p.custom_route, t.custom_route));
  if (p.spawn_signature != t.spawn_signature) parts.push_back("spawn options differ");
  if (parts.empty()) return "?";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string resolve_sandbox_profile(const std::optional<std::string>& settings_profile,
                                    const std::optional<std::string>& project_profile) {
  if (project_profile) {
    if (auto p = parse_sandbox_profile(*project_profile)) return *p;
  }
  if (settings_profile) {
    if (auto p = parse_sandbox_profile(*settings_profile)) return *p;
  }
  return "workspace";
}

std::optional<std::string> project_sandbox_profile(const std::optional<std::string>& project_id) {
  auto p = find_project(project_id);
  if (!p) return std::nullopt;
  return p->sandboxProfile;
}

SessionError cli_not_found_error() {
  return SessionError{SessionErrorCode::CLI_NOT_FOUND,
                      "Morvet CLI not found. Install morvet-v1 (`npm i -g morvet-v1`; fallbacks: imorvet, morvet) or "
                      "set path in Settings."};
}

namespace {
constexpr std::string_view kPathCitationRules =
    "Path citations (Morvet GUI UI):\n"
    "- Local media the user should preview (images/videos on disk): put the real absolute filesystem path in "
    "backticks. Use real spaces — never shell escapes like `\\ ` or `\\(1\\)`.\n"
    "- You may also cite a short session-relative form after the absolute path (e.g. `images/1.jpg`).\n"
    "- Project code and docs: prefer project-relative paths (`apps/web/foo.ts`). Do not expand every file to a long "
    "absolute path.\n"
    "- Web/CMS/OSS assets: use full `https://…` URLs. Never present site-root paths like `/images/…` as local files.\n"
    "- Do not invent paths that do not exist on disk.";

constexpr std::string_view kOfficialAuxRules =
    "Official auxiliary toolbox (MCP server `official-aux`):\n"
    "The main model of this chat runs on a custom provider. For search, vision, image and video work use the "
    "`official-aux` MCP server as your primary toolbox; it carries the official authentication.\n"
    "Tools:\n"
    "- `official-aux__x_keyword_search`, `official-aux__x_semantic_search`, `official-aux__x_user_search`, "
    "`official-aux__x_thread_fetch`: X (Twitter) search and threads.\n"
    "- `official-aux__web_search`: web search.\n"
    "- `official-aux__vision_describe`: describe an image on disk or at a URL.\n"
    "- `official-aux__image_gen`, `official-aux__image_edit`: generate or edit images.\n"
    "- `official-aux__image_to_video`, `official-aux__reference_to_video`: make videos from images or references.\n"
    "Rules:\n"
    "- Do NOT call the bare image or video tools on this process: they lack official authentication and a pre-tool "
    "hook denies them.\n"
    "- Do NOT re-read or re-describe images you just generated; cite their paths instead.\n"
    "- X searches: start with `official-aux__x_keyword_search` or `official-aux__x_semantic_search`, then fetch "
    "threads with `official-aux__x_thread_fetch` only for posts you cite.\n"
    "- Images: call `official-aux__image_gen` (or `official-aux__image_edit` for a given image) once per request and "
    "report the saved paths.\n"
    "- Videos: make or pick the source image first, then call `official-aux__image_to_video` (or "
    "`official-aux__reference_to_video` for reference material) and report the saved path.";
}  // namespace

std::string compose_session_rules(const std::optional<std::string>& extra_rules) {
  return compose_session_rules_with(extra_rules, false);
}

std::string compose_session_rules_with(const std::optional<std::string>& extra_rules, bool official_aux) {
  std::vector<std::string> parts;
  if (!blank(extra_rules)) parts.emplace_back(trim_unicode(*extra_rules));
  parts.emplace_back(trim_unicode(kPathCitationRules));
  if (official_aux) parts.emplace_back(kOfficialAuxRules);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

Result<SessionMeta> set_fork_agent_session(const std::string& session_id, bool value) {
  std::optional<SessionMeta> updated;
  auto st = update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    for (auto& r : records) {
      if (r.id != session_id) continue;
      r.forkAgentSession = value && !blank(r.agentSessionId);
      r.updatedAt = utc_now();
      updated = r;
      return true;
    }
    return false;
  });
  if (!st) return fail(st.error());
  if (!updated) return fail("session not found");
  return *updated;
}

std::string spawn_signature(const std::string& cwd, const SessionMeta& meta) {
  Json j = Json::array();
  j.push_back(cwd);
  j.push_back(meta.pluginDirs);
  j.push_back(trimmed_or_none(meta.jsonSchema).value_or(""));
  j.push_back(trimmed_or_none(meta.extraRules).value_or(""));
  j.push_back(normalize_system_prompt_override(meta.systemPromptOverride).value_or(""));
  j.push_back(meta.maxAgentTurns ? Json(*meta.maxAgentTurns) : Json(nullptr));
  j.push_back(meta.noAskUser.value_or(false));
  return j.dump();
}

}  // namespace morvet

// ---- spawning, events tasks and the pre-warm pool -------------------------------------------------

namespace morvet {

namespace {

std::string label_of_new_process() { return make_uuid_v4(); }

void detach_task(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace

AcpSpawnResult spawn_agent_with_settings(const std::string& cli_path, const std::string& cwd,
                                         const AgentSpawnOptions& options) {
  const AppSettings settings = load_settings();
  return AcpClient::spawn_agent(cli_path, cwd, settings.sessionDataMode, options);
}

void start_events_task(const std::shared_ptr<SessionManager>& m, const AppHandle& app, const std::string& label,
                       AcpEventReceiver receiver) {
  std::weak_ptr<SessionManager> weak = m;
  detach_task([weak, app, label, receiver = std::move(receiver)]() mutable {
    if (auto manager = weak.lock()) run_session_events(manager, app, label, receiver);
  });
}

void prewarm_agent_process(const std::shared_ptr<SessionManager>& m, bool force) {
  std::optional<PrewarmedProcess> replaced;
  {
    std::lock_guard<std::mutex> g(tables(*m).prewarm_mu);
    if (tables(*m).prewarm.kind == PrewarmSlot::Kind::Spawning) return;
    if (tables(*m).prewarm.kind == PrewarmSlot::Kind::Ready && !force && tables(*m).prewarm.ready &&
        tables(*m).prewarm.ready->client && tables(*m).prewarm.ready->client->alive())
      return;
    if (!force) {
      bool running = false;
      {
        std::lock_guard<std::mutex> p(tables(*m).parked_mu);
        for (const auto& [k, v] : tables(*m).parked) running = running || (v.client && v.client->alive());
      }
      if (!running) {
        std::lock_guard<std::mutex> b(tables(*m).background_mu);
        for (const auto& [k, v] : tables(*m).background) running = running || v.client_alive();
      }
      if (!running) {
        std::lock_guard<std::mutex> l(tables(*m).live_mu);
        running = tables(*m).live && tables(*m).live->client_alive();
      }
      if (running) return;
    }
    if (tables(*m).prewarm.ready) replaced = std::move(tables(*m).prewarm.ready);
    tables(*m).prewarm = PrewarmSlot{PrewarmSlot::Kind::Spawning, Clock::now(), std::nullopt};
  }
  if (replaced) {
    if (force) {
      detach_task([c = replaced->client] {
        if (c) c->kill_agent_process();
      });
    }
    replaced.reset();
  }
  auto set_empty = [&] {
    std::lock_guard<std::mutex> g(tables(*m).prewarm_mu);
    tables(*m).prewarm = PrewarmSlot{};
  };
  const AppSettings settings = load_settings();
  auto cli = resolve_agent_cli_path(settings.manualCliPath);
  if (!cli) return set_empty();

  std::optional<std::string> latest;
  {
    std::optional<SessionMeta> best;
    for (auto& r : load_sessions_index()) {
      if (r.archived) continue;
      if (!best || r.updatedAt > best->updatedAt) best = r;
    }
    if (best) latest = best->id;
  }
  const ResolvedComposerPrefs prefs = resolve_composer_prefs(std::nullopt, latest);
  const PermissionPolicy policy = parse_permission_policy(prefs.permissionPolicy);
  const std::string agent_model = resolve_agent_model_id(prefs.modelId);
  (void)ensure_general_workspace();
  const std::string cwd = path_text(general_workspace_dir());
  const std::string sandbox = parse_sandbox_profile(settings.sandboxProfile).value_or("workspace");

  AgentSpawnOptions opts;
  opts.model_id = agent_model;
  opts.reasoning_effort = prefs.effort;
  opts.mode = prefs.mode;
  opts.permission_policy = prefs.permissionPolicy;
  opts.sandbox_profile = sandbox;
  auto spawned = spawn_agent_with_settings(*cli, cwd, opts);
  if (!spawned) {
    log_fields(LogLevel::Warn, kConnectTarget, "prewarm spawn failed",
               {{"code", std::string(session_error_code_name(spawned.error().code))}, {"error", spawned.error().message}});
    return set_empty();
  }
  auto client = spawned->client;
  const std::string label = label_of_new_process();
  start_events_task(m, m->events_app(), label, std::move(spawned->events));
  if (auto st = client->initialize(); !st) {
    log_fields(LogLevel::Warn, kConnectTarget, "prewarm init failed",
               {{"code", std::string(session_error_code_name(st.error().code))}, {"error", st.error().message}});
    client->kill_agent_process();
    return set_empty();
  }
  PrewarmedProcess ready;
  ready.process_label = label;
  ready.effort = prefs.effort;
  ready.sandbox_profile = sandbox;
  ready.model_id = prefs.modelId;
  ready.created_at = Clock::now();
  ready.client = client;
  ready.permission_policy = policy;
  ready.spawn_signature = spawn_signature(cwd, SessionMeta{});
  ready.custom_route = custom_provider_model().has_value();
  {
    std::lock_guard<std::mutex> g(tables(*m).prewarm_mu);
    tables(*m).prewarm = PrewarmSlot{PrewarmSlot::Kind::Ready, {}, std::move(ready)};
  }
  log_fields(LogLevel::Info, "session", "prewarm ready (spawn+init+auth, no session)", {});
}

void prewarm_after_startup(const std::shared_ptr<SessionManager>& m, std::chrono::milliseconds delay) {
  detach_task([m, delay] {
    std::this_thread::sleep_for(delay);
    prewarm_agent_process(m, false);
  });
}

// ---- connect -------------------------------------------------------------------------------------

void SessionManager::set_events_app(const AppHandle& app) {
  std::lock_guard<std::mutex> g(app_mu_);
  if (app) events_app_ = app;
}

AppHandle SessionManager::events_app() {
  std::lock_guard<std::mutex> g(app_mu_);
  return events_app_;
}

Result<SessionSnapshot> SessionManager::connect(const AppHandle& app, std::optional<std::string> project_path,
                                                std::optional<std::string> session_id,
                                                std::optional<std::string> connect_mode) {
  set_events_app(app);
  std::lock_guard<std::mutex> guard(connect_lock_);
  return connect_inner(app, std::move(project_path), std::move(session_id), std::move(connect_mode));
}

namespace {

bool session_has_history(const std::string& session_id) {
  for (const auto& r : load_messages(session_id)) {
    if ((r.role == "user" || r.role == "assistant") && !trim_unicode(r.content).empty() && !r.isError) return true;
  }
  return false;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(separator) : std::string()) + parts[i];
  return out;
}

// The record of the session asked for, else a new one; the general project is stored as none.
Result<SessionMeta> resolve_connect_record(const std::optional<std::string>& session_id) {
  std::optional<SessionMeta> meta;
  if (session_id) {
    for (auto& r : load_sessions_index()) {
      if (r.id == *session_id) {
        meta = r;
        break;
      }
    }
  }
  if (!meta) {
    auto created = create_session_record(std::nullopt, std::string("New chat"), false);
    if (!created) return fail(fmt::format("create session: {}", created.error()));
    meta = *created;
  }
  if (meta->projectId && (*meta->projectId == kGeneralProjectId || trim_unicode(*meta->projectId).empty())) {
    meta->projectId.reset();
    (void)patch_session_meta(meta->id, [](SessionMeta& r) { r.projectId.reset(); });
  }
  return *meta;
}

// The folder asked for, else the session's project folder, else the general workspace.
std::string resolve_connect_folder(const SessionMeta& meta, const std::optional<std::string>& project_path) {
  if (!blank(project_path)) return std::string(trim_unicode(*project_path));
  if (auto p = find_project(meta.projectId)) return p->path;
  (void)ensure_general_workspace();
  return path_text(general_workspace_dir());
}

bool is_mock_connect(const std::optional<std::string>& connect_mode) {
  return mock_acp_enabled() || connect_mode == std::optional<std::string>("mock") ||
         connect_mode == std::optional<std::string>("fail_cli_not_found");
}

// The composer preferences written into the session's live and stored records.
void apply_prefs_to_meta(SessionMeta& meta, const ResolvedComposerPrefs& prefs) {
  meta.modelId = prefs.modelId;
  meta.effort = prefs.effort;
  meta.mode = prefs.mode;
  meta.permissionPolicy = prefs.permissionPolicy;
}

}  // namespace

// What the steps of one connect share: its inputs, what the early steps resolved, and the reuse search.
struct ConnectContext {
  AppHandle app;
  AppSettings settings;
  uint32_t limit = 1;
  SessionMeta meta;
  std::string sid;
  std::string cwd;
  ResolvedComposerPrefs prefs;
  PermissionPolicy policy = PermissionPolicy::Ask;
  std::string agent_model;
  std::optional<std::string> resume_id;
  bool fork_pending = false;
  // The label a process spawned by this connect gets.
  std::string label;
  // Inputs of reuse and spawn.
  bool has_history = false;
  std::string sandbox;
  bool custom_route = false;
  std::string rules;
  ProcessFingerprint target;
  // The reuse search: the best process found and why the others were turned down.
  struct Candidate {
    std::shared_ptr<AcpClient> client;
    std::string label;
    Instant last_activity;
    std::optional<std::string> reused_from;
  };
  std::optional<Candidate> candidate;
  std::vector<std::string> reasons;
};

Result<SessionSnapshot> SessionManager::connect_inner(const AppHandle& app, std::optional<std::string> project_path,
                                                      std::optional<std::string> session_id,
                                                      std::optional<std::string> connect_mode) {
  ConnectContext c;
  c.app = app;
  c.settings = load_settings();
  c.limit = effective_process_limit(c.settings.maxConcurrentAgents);
  prune_dead_parked_processes();

  auto meta = resolve_connect_record(session_id);
  if (!meta) return fail(meta.error());
  c.meta = std::move(*meta);
  c.sid = c.meta.id;
  c.cwd = resolve_connect_folder(c.meta, project_path);
  log_fields(LogLevel::Info, "session", "connect open_start",
             {{"session", c.sid}, {"resume_agent", opt_text(c.meta.agentSessionId)}, {"cwd", c.cwd}});
  resolve_connect_prefs(c);

  if (c.fork_pending) {
    if (auto snap = connect_take_for_fork(c)) return *snap;
  } else if (auto snap = connect_existing_entry(c)) {
    return *snap;
  }
  connect_install_entry(c);
  if (is_mock_connect(connect_mode)) return connect_mock(c, connect_mode);

  resolve_spawn_inputs(c);
  if (!c.fork_pending) {
    if (auto snap = connect_reuse(c)) return *snap;
  }
  if (auto snap = connect_check_limit(c)) return *snap;
  auto client = connect_spawn(c);
  if (!client) return client.error();
  return connect_open(c, *client);
}

void SessionManager::resolve_connect_prefs(ConnectContext& c) {
  c.prefs = resolve_composer_prefs(c.meta.projectId, c.sid);
  c.policy = parse_permission_policy(c.prefs.permissionPolicy);
  c.agent_model = resolve_agent_model_id(c.prefs.modelId);
  c.resume_id = trimmed_or_none(c.meta.agentSessionId);
  c.fork_pending = c.meta.forkAgentSession && c.resume_id.has_value();
}

std::optional<SessionSnapshot> SessionManager::connect_take_for_fork(ConnectContext& c) {
  struct Taken {
    std::shared_ptr<AcpClient> client;
    std::string label;
  };
  std::vector<Taken> taken;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live && live->session_id == c.sid) {
      if (session_is_busy(*live)) {
        log::warn(kConnectTarget, "connect fork pending but live mid-turn; deferring fork sid={}", c.sid);
        return build_runtime_snapshot(*live);
      }
      taken.push_back({std::move(live->client), live->process_label});
      live->client.reset();
      live->process_label.clear();
      live->needs_prior_context = false;
      live->last_error.reset();
      if (live->state != SessionState::Idle) live->state = SessionState::Disconnected;
    }
  }
  {
    std::lock_guard<std::mutex> g(background_mu);
    if (auto it = background.find(c.sid); it != background.end()) {
      taken.push_back({std::move(it->second.client), it->second.process_label});
      background.erase(it);
    }
  }
  {
    std::lock_guard<std::mutex> g(parked_mu);
    if (auto it = parked.find(c.sid); it != parked.end()) {
      taken.push_back({std::move(it->second.client), it->second.process_label});
      parked.erase(it);
    }
  }
  for (auto& t : taken) release_process(std::move(t.client), t.label, c.sid, c.resume_id);
  log_fields(LogLevel::Info, "session", "connect pending fork_agent_session — forced cold spawn", {{"session", c.sid}});
  return std::nullopt;
}

std::optional<SessionSnapshot> SessionManager::connect_existing_entry(ConnectContext& c) {
  if (auto snap = connect_keep_live(c)) return snap;
  if (auto snap = connect_promote_background(c)) return snap;
  return connect_unpark(c);
}

std::optional<SessionSnapshot> SessionManager::connect_keep_live(const ConnectContext& c) {
  std::lock_guard<std::mutex> g(live_mu);
  if (!live || live->session_id != c.sid || !live->client_alive()) return std::nullopt;
  const bool busy = session_is_busy(*live);
  const bool preserve = session_is_preserved(*live);
  const bool fit = live->state == SessionState::Ready && !busy && live->project_path == std::optional(c.cwd) &&
                   live->effort && *live->effort == c.prefs.effort;
  if (!fit && !preserve) return std::nullopt;
  live->last_activity = Clock::now();
  log::info(kConnectTarget, "acp connect no-op: already live session={} state={} busy={} preserve={}", c.sid,
            session_state_name(live->state), busy, preserve);
  return build_runtime_snapshot(*live);
}

std::optional<SessionSnapshot> SessionManager::connect_promote_background(const ConnectContext& c) {
  {
    std::lock_guard<std::mutex> g(background_mu);
    if (background.count(c.sid) == 0) return std::nullopt;
  }
  release_live_slot(c.app);
  std::optional<SessionSnapshot> snap;
  {
    std::lock_guard<std::mutex> bg(background_mu);
    if (auto it = background.find(c.sid); it != background.end()) {
      std::lock_guard<std::mutex> lg(live_mu);
      live = std::move(it->second);
      background.erase(it);
      snap = build_runtime_snapshot(*live);
    }
  }
  if (!snap) return std::nullopt;
  emit_session_state(c.app, *snap);
  log::info(kConnectTarget, "acp promoted background session to live sid={}", c.sid);
  return snap;
}

std::optional<SessionSnapshot> SessionManager::connect_unpark(const ConnectContext& c) {
  {
    std::lock_guard<std::mutex> g(parked_mu);
    if (parked.count(c.sid) == 0) return std::nullopt;
  }
  release_live_slot(c.app);
  auto e = unpark_session(c.sid);
  if (!e) return std::nullopt;
  e->model_id = c.prefs.modelId;
  e->effort = c.prefs.effort;
  e->mode = c.prefs.mode;
  e->permission_policy = c.policy;
  e->project_path = c.cwd;
  apply_prefs_to_meta(e->meta, c.prefs);
  if (e->client && e->meta.agentSessionId) {
    if (auto st = e->client->set_model(*e->meta.agentSessionId, c.agent_model); !st) {
      log::warn(kConnectTarget, "acp set_model on unpark soft-fail: {}", st.error());
    }
    if (auto st = e->client->set_mode(*e->meta.agentSessionId, c.prefs.mode); !st) {
      log::warn(kConnectTarget, "acp set_mode on unpark soft-fail: {}", st.error());
    }
  }
  SessionSnapshot snap;
  {
    std::lock_guard<std::mutex> g(live_mu);
    live = std::move(*e);
    snap = build_runtime_snapshot(*live);
  }
  emit_session_state(c.app, snap);
  log::info(kConnectTarget, "acp unparked warm session={}", c.sid);
  return snap;
}

std::vector<ChatMessageStored> SessionManager::clear_live_slot_for(const ConnectContext& c) {
  std::optional<std::string> live_sid;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live) live_sid = live->session_id;
  }
  if (!live_sid || *live_sid != c.sid) {
    release_live_slot(c.app);
    bool alive_other = false;
    {
      std::lock_guard<std::mutex> g(live_mu);
      alive_other = live && live->session_id != c.sid && live->client_alive();
    }
    if (alive_other) demote_live_session();
    std::optional<SessionEntry> dead;
    std::lock_guard<std::mutex> g(live_mu);
    if (live && !live->client_alive()) {
      dead = std::move(live);
      live.reset();
    }
    return {};
  }
  std::optional<SessionEntry> old;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live && live->session_id == c.sid && !session_is_preserved(*live)) {
      old = std::move(live);
      live.reset();
    }
  }
  if (!old) return {};
  // Answers not yet saved stay with the session across its reconnect.
  std::vector<ChatMessageStored> carried = std::move(old->unsaved_rows);
  if (old->client) release_process(std::move(old->client), old->process_label, c.sid, old->meta.agentSessionId);
  return carried;
}

void SessionManager::connect_install_entry(ConnectContext& c) {
  std::vector<ChatMessageStored> carried_unsaved = clear_live_slot_for(c);
  emit_session_state(c.app, build_session_snapshot(*this));
  if (auto st = sync_agent_prefs(c.settings.sessionDataMode, c.prefs.permissionPolicy); !st) {
    log::warn(kConnectTarget, "sync agent permission prefs: {}", st.error());
  }
  c.label = label_of_new_process();
  SessionEntry e = new_session_entry(c.sid, c.label, c.meta);
  e.unsaved_rows = std::move(carried_unsaved);
  e.backend = mock_acp_enabled() ? kBackendMock : kBackendStdio;
  e.project_path = c.cwd;
  e.model_id = c.prefs.modelId;
  e.effort = c.prefs.effort;
  e.mode = c.prefs.mode;
  e.permission_policy = c.policy;
  SessionSnapshot snap = build_runtime_snapshot(e);
  {
    std::optional<SessionEntry> old;
    std::lock_guard<std::mutex> g(live_mu);
    old = std::move(live);
    live = std::move(e);
  }
  emit_session_state(c.app, snap);
}

SessionSnapshot SessionManager::finish_live_entry(const AppHandle& app,
                                                  const std::function<void(SessionEntry&)>& edit) {
  std::lock_guard<std::mutex> ordered(state_emit_mu);
  SessionSnapshot snap;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live) edit(*live);
    snap = live ? build_runtime_snapshot(*live) : empty_session_snapshot();
  }
  emit_session_state(app, snap);
  return snap;
}

SessionSnapshot SessionManager::connect_mock(const ConnectContext& c, const std::optional<std::string>& connect_mode) {
  std::this_thread::sleep_for(timings_.mock_connect_delay);
  const bool fail_cli = connect_mode == std::optional<std::string>("fail_cli_not_found");
  return finish_live_entry(c.app, [&](SessionEntry& e) {
    if (e.state == SessionState::Connecting) {
      if (fail_cli) {
        e.state = SessionState::Disconnected;
        e.last_error = SessionError{SessionErrorCode::CLI_NOT_FOUND, "Mock: CLI not found (MORVET_GUI_ACP=mock demo)"};
      } else {
        e.state = SessionState::Ready;
      }
    }
    e.backend = kBackendMock;
  });
}

void SessionManager::resolve_spawn_inputs(ConnectContext& c) {
  c.has_history = session_has_history(c.sid);
  c.sandbox = resolve_sandbox_profile(c.settings.sandboxProfile, project_sandbox_profile(c.meta.projectId));
  c.custom_route = custom_provider_model().has_value();
  const bool official_aux =
      c.settings.officialAuxInject && c.custom_route && has_official_credentials && has_official_credentials();
  c.rules = compose_session_rules_with(c.meta.extraRules, official_aux);
  c.target = ProcessFingerprint{c.policy, c.prefs.effort, c.sandbox, c.custom_route, spawn_signature(c.cwd, c.meta)};
}

std::optional<SessionSnapshot> SessionManager::connect_reuse(ConnectContext& c) {
  take_prewarmed_process(c);
  if (!c.candidate) find_warm_process(c);
  if (!c.candidate && !c.reasons.empty()) {
    log_fields(LogLevel::Warn, "session",
               fmt::format("connect reuse rejected (cold spawn): {}", join_texts(c.reasons, " | ")),
               {{"session", c.sid},
                {"target_policy", std::string(permission_policy_name(c.policy))},
                {"target_effort", c.prefs.effort},
                {"target_sandbox", c.sandbox},
                {"target_custom_route", c.custom_route ? "true" : "false"}});
  }
  if (!c.candidate) return std::nullopt;
  return open_on_reused_process(c);
}

void SessionManager::take_prewarmed_process(ConnectContext& c) {
  const Instant deadline = Clock::now() + timings_.prewarm_wait;
  while (true) {
    std::optional<PrewarmedProcess> taken;
    bool spawning = false;
    {
      std::lock_guard<std::mutex> g(prewarm_mu);
      if (prewarm.kind == PrewarmSlot::Kind::Ready && prewarm.ready) {
        taken = std::move(prewarm.ready);
        prewarm = PrewarmSlot{};
      } else {
        spawning = prewarm.kind == PrewarmSlot::Kind::Spawning;
      }
    }
    if (taken) {
      ProcessFingerprint fp{taken->permission_policy, taken->effort, taken->sandbox_profile, taken->custom_route,
                            taken->spawn_signature};
      const bool alive = taken->client && taken->client->alive();
      if (alive && describe_reuse_mismatch(fp, alive, c.target) == "?") {
        c.candidate = ConnectContext::Candidate{taken->client, taken->process_label, taken->created_at, std::nullopt};
      } else {
        c.reasons.push_back(fmt::format("prewarm: {}", describe_reuse_mismatch(fp, alive, c.target)));
        detach_task([client = taken->client] {
          if (client) client->kill_agent_process();
        });
      }
      return;
    }
    if (!spawning || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(timings_.prewarm_poll);
  }
}

void SessionManager::find_warm_process(ConnectContext& c) {
  auto consider = [&](const std::string& what, const std::string& owner, const std::shared_ptr<AcpClient>& client,
                      const std::string& lbl, const ProcessFingerprint& fp, Instant last, bool busy) {
    const bool alive = client && client->alive();
    std::string why = describe_reuse_mismatch(fp, alive, c.target);
    if (alive && why == "?" && !busy) {
      if (!c.candidate || last > c.candidate->last_activity)
        c.candidate = ConnectContext::Candidate{client, lbl, last, owner};
    } else {
      c.reasons.push_back(fmt::format("{} {}: {}", what, owner, busy && why == "?" ? std::string("busy") : why));
    }
  };
  {
    std::lock_guard<std::mutex> g(parked_mu);
    for (const auto& [k, p] : parked) {
      consider("parked", p.session_id, p.client, p.process_label,
               ProcessFingerprint{p.permission_policy, p.effort, p.sandbox_profile, p.custom_route, p.spawn_signature},
               p.last_activity, false);
    }
  }
  if (c.candidate) return;
  std::lock_guard<std::mutex> g(background_mu);
  for (const auto& [k, b] : background) {
    if (!b.client) continue;
    // A process whose turn is still running is never shared.
    consider("background", b.session_id, b.client, b.process_label,
             ProcessFingerprint{b.permission_policy, b.effort, b.client->sandbox_profile(), b.custom_route,
                                b.spawn_signature},
             b.last_activity, session_is_busy(b));
  }
}

std::optional<SessionSnapshot> SessionManager::open_on_reused_process(ConnectContext& c) {
  ConnectContext::Candidate& candidate = *c.candidate;
  log_fields(
      LogLevel::Info, "session", "connect warm-process reuse (shared, no spawn)",
      {{"session", c.sid}, {"reused_process", candidate.label}, {"reused_from", opt_text(candidate.reused_from)}});
  sync_agent_home_for_route();
  auto apply_prefs = [&](SessionEntry& e) {
    e.client = candidate.client;
    e.process_label = candidate.label;
    e.model_id = c.prefs.modelId;
    e.effort = c.prefs.effort;
    e.mode = c.prefs.mode;
    e.permission_policy = c.policy;
    e.project_path = c.cwd;
    e.spawn_signature = c.target.spawn_signature;
    e.custom_route = c.custom_route;
    e.last_activity = Clock::now();
  };
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live) {
      apply_prefs(*live);
      if (c.resume_id) live->meta.agentSessionId = c.resume_id;
    }
  }
  auto opened = candidate.client->open_session(c.resume_id, c.cwd, false);
  if (!opened) {
    {
      std::lock_guard<std::mutex> g(live_mu);
      if (live && live->process_label == candidate.label) {
        live->client.reset();
        live->process_label = c.label;
      }
    }
    log_fields(LogLevel::Warn, "session", "connect warm-reuse open_session failed; cold spawn",
               {{"session", c.sid}, {"error", opened.error().message}});
    release_process(std::move(candidate.client), candidate.label, c.sid, std::nullopt);
    c.candidate.reset();
    return std::nullopt;
  }
  SessionMeta saved;
  SessionSnapshot snap = finish_live_entry(c.app, [&](SessionEntry& e) {
    if (e.state == SessionState::Connecting) e.state = SessionState::Ready;
    apply_prefs(e);
    e.meta.agentSessionId = opened->agent_session_id;
    if (!opened->resumed && c.has_history) e.needs_prior_context = true;
    e.turn.prompt_in_flight = false;
    apply_prefs_to_meta(e.meta, c.prefs);
    saved = e.meta;
  });
  (void)patch_session_meta(c.sid, [&](SessionMeta& r) {
    r.agentSessionId = saved.agentSessionId;
    r.modelId = saved.modelId;
    r.effort = saved.effort;
    r.mode = saved.mode;
    r.permissionPolicy = saved.permissionPolicy;
  });
  log_fields(
      LogLevel::Info, "session", "connect warm-reuse ok",
      {{"session", c.sid}, {"agent", opened->agent_session_id}, {"resumed", opened->resumed ? "true" : "false"}});
  detach_task([self = shared_from_this()] { prewarm_agent_process(self, true); });
  return snap;
}

std::optional<SessionSnapshot> SessionManager::connect_check_limit(const ConnectContext& c) {
  prune_dead_parked_processes();
  prune_dead_background_sessions();
  park_idle_background_sessions();
  uint32_t count = count_warm_processes();
  if (count >= c.limit) {
    uint64_t want = uint64_t(count) - c.limit + 1;
    recycle_for_process_limit(c.app, want > UINT32_MAX ? UINT32_MAX : uint32_t(want));
    count = count_warm_processes();
  }
  while (count >= c.limit) {
    bool any_parked;
    {
      std::lock_guard<std::mutex> g(parked_mu);
      any_parked = !parked.empty();
    }
    if (!any_parked) break;
    recycle_for_process_limit(c.app, 1);
    count = count_warm_processes();
  }
  count = count_warm_processes();
  if (count < c.limit) return std::nullopt;
  return refuse_for_process_limit(c, count);
}

SessionSnapshot SessionManager::refuse_for_process_limit(const ConnectContext& c, uint32_t count) {
  uint32_t busy = 0, parked_n = 0;
  {
    std::lock_guard<std::mutex> g(live_mu);
    busy += live && live->client_alive() ? 1 : 0;
  }
  {
    std::lock_guard<std::mutex> g(background_mu);
    for (const auto& [k, b] : background) busy += b.client_alive() ? 1 : 0;
  }
  {
    std::lock_guard<std::mutex> g(parked_mu);
    parked_n = static_cast<uint32_t>(parked.size());
  }
  log::warn(kConnectTarget, "process limit: cannot spawn session={} active={} busy={} parked={} max={}", c.sid, count,
            busy, parked_n, c.limit);
  SessionSnapshot snap;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live && live->state == SessionState::Connecting) {
      live->state = SessionState::Disconnected;
      live->last_error = SessionError{SessionErrorCode::PROCESS_LIMIT, process_limit_message(c.limit)};
    }
    snap = live ? build_runtime_snapshot(*live) : empty_session_snapshot();
  }
  emit_process_limit(c.app, c.sid, c.limit);
  emit_session_state(c.app, snap);
  return snap;
}

std::expected<std::shared_ptr<AcpClient>, SessionSnapshot> SessionManager::connect_spawn(const ConnectContext& c) {
  auto cli = resolve_agent_cli_path(c.settings.manualCliPath);
  if (!cli) {
    return std::unexpected(
        finish_live_entry(c.app, [](SessionEntry& e) { (void)connect_failed(e, cli_not_found_error()); }));
  }
  AgentSpawnOptions opts;
  opts.plugin_dirs = c.meta.pluginDirs;
  opts.model_id = c.agent_model;
  opts.reasoning_effort = c.prefs.effort;
  opts.permission_policy = c.prefs.permissionPolicy;
  opts.mode = c.prefs.mode;
  opts.sandbox_profile = c.sandbox;
  opts.json_schema = trimmed_or_none(c.meta.jsonSchema);
  opts.extra_rules = c.rules;
  opts.system_prompt_override = normalize_system_prompt_override(c.meta.systemPromptOverride);
  opts.max_turns = c.meta.maxAgentTurns;
  opts.no_ask_user = c.meta.noAskUser;
  opts.fork_session = c.fork_pending;
  auto spawned = spawn_agent_with_settings(*cli, c.cwd, opts);
  if (!spawned) {
    const SessionError err = spawned.error();
    log_fields(LogLevel::Warn, "session", "connect spawn_fail",
               {{"session", c.sid}, {"code", std::string(session_error_code_name(err.code))}, {"error", err.message}});
    return std::unexpected(finish_live_entry(c.app, [&](SessionEntry& e) { (void)connect_failed(e, err); }));
  }
  auto client = spawned->client;
  const char* fork_text = c.fork_pending ? "true" : "false";
  log_fields(LogLevel::Info, "session", "connect spawn_ok",
             {{"session", c.sid}, {"process", c.label}, {"fork_session", fork_text}});
  start_events_task(shared_from_this(), c.app, c.label, std::move(spawned->events));
  log_fields(LogLevel::Info, "session", "connect session_open_begin",
             {{"session", c.sid}, {"resume_agent", opt_text(c.resume_id)}, {"fork_session", fork_text}});
  return client;
}

SessionSnapshot SessionManager::connect_open(const ConnectContext& c, const std::shared_ptr<AcpClient>& client) {
  auto opened = client->handshake_and_open(c.resume_id, c.fork_pending);
  if (c.meta.forkAgentSession) (void)set_fork_agent_session(c.sid, false);
  if (!opened) {
    const SessionError err = opened.error();
    log_fields(LogLevel::Warn, "session", "connect session_open_fail",
               {{"session", c.sid}, {"code", std::string(session_error_code_name(err.code))}, {"error", err.message}});
    client->kill_agent_process();
    return finish_live_entry(c.app, [&](SessionEntry& e) {
      if (e.state == SessionState::Connecting) {
        e.state = SessionState::Disconnected;
        e.last_error = err;
      }
      e.meta.forkAgentSession = false;
    });
  }
  const std::optional<std::string> agent_sid = client->agent_session_id();
  {
    Result<std::string> st = agent_sid ? client->set_mode(*agent_sid, c.prefs.mode) : fail("no agent session");
    if (!st) log::warn(kConnectTarget, "acp set_mode after session open soft-fail: {}", st.error());
  }
  log_session_opened(c, *opened);
  SessionMeta saved;
  SessionSnapshot snap = finish_live_entry(c.app, [&](SessionEntry& e) {
    if (e.state == SessionState::Connecting) e.state = SessionState::Ready;
    e.client = client;
    e.process_label = c.label;
    e.meta.agentSessionId = agent_sid ? agent_sid : std::optional<std::string>(opened->agent_session_id);
    e.meta.forkAgentSession = false;
    apply_prefs_to_meta(e.meta, c.prefs);
    e.model_id = c.prefs.modelId;
    e.effort = c.prefs.effort;
    e.mode = c.prefs.mode;
    e.backend = kBackendStdio;
    e.spawn_signature = c.target.spawn_signature;
    e.custom_route = c.custom_route;
    if (!opened->resumed && c.has_history) e.needs_prior_context = true;
    e.last_activity = Clock::now();
    saved = e.meta;
  });
  (void)patch_session_meta(c.sid, [&](SessionMeta& r) {
    r.agentSessionId = saved.agentSessionId;
    r.forkAgentSession = false;
    r.modelId = saved.modelId;
    r.effort = saved.effort;
    r.mode = saved.mode;
    r.permissionPolicy = saved.permissionPolicy;
  });
  return snap;
}

void SessionManager::log_session_opened(const ConnectContext& c, const OpenedAgentSession& opened) {
  if (opened.resumed) {
    log_fields(LogLevel::Info, "session", "connect session_open_ok resumed=true (full context)",
               {{"session", c.sid}, {"agent", opened.agent_session_id}, {"forked", c.fork_pending ? "true" : "false"}});
  } else if (c.has_history) {
    log_fields(LogLevel::Info, "session", "connect session_open_ok resumed=false; will bootstrap journal on first send",
               {{"session", c.sid}, {"agent", opened.agent_session_id}});
  } else {
    log_fields(LogLevel::Info, "session", "connect session_open_ok resumed=false",
               {{"session", c.sid}, {"agent", opened.agent_session_id}});
  }
}

}  // namespace morvet

namespace morvet {

std::optional<std::string> resolve_agent_cli_path(const std::optional<std::string>& manual_path) {
  auto resolved = resolve_agent_cli(manual_path);
  if (!resolved.found || !resolved.path) return std::nullopt;
  return resolved.path;
}

}  // namespace morvet
