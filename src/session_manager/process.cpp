// Process tiers: demotion, parking, unparking, the process limit, idle recycling and process descriptions.
#include <fmt/format.h>

#include <thread>

#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "platform/event_emitter.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/tables.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kProcessTarget = "morvet_gui_lib::session_manager::process";

void detach_task_process(std::function<void()> fn) { spawn_named_thread("session-task", std::move(fn)); }

ParkedProcess parked_from_entry(const SessionEntry& e, std::shared_ptr<AcpClient> client) {
  ParkedProcess p;
  p.process_label = e.process_label;
  p.session_id = e.session_id;
  p.meta = e.meta;
  p.sandbox_profile = client ? client->sandbox_profile() : std::nullopt;
  p.client = std::move(client);
  p.model_id = e.model_id;
  p.effort = e.effort;
  p.mode = e.mode;
  p.project_path = e.project_path;
  p.backend = e.backend;
  p.spawn_signature = e.spawn_signature;
  p.custom_route = e.custom_route;
  p.last_activity = e.last_activity;
  p.needs_prior_context = e.needs_prior_context;
  p.permission_policy = e.permission_policy;
  return p;
}
}  // namespace

uint32_t effective_process_limit(uint32_t configured) {
  if (configured == 0) return 1;
  return configured > kMaxProcessLimit ? kMaxProcessLimit : configured;
}

uint32_t effective_idle_minutes(uint32_t configured) {
  if (configured == 0) return 1;
  return configured > 1440 ? 1440 : configured;
}

std::string process_limit_message(uint32_t limit) {
  return fmt::format(
      "Agent process limit reached (max {} concurrent). Idle parked chats were already reclaimed; stop a running turn "
      "or raise the limit in Settings → Runtime → Process pool.",
      effective_process_limit(limit));
}

void emit_process_limit(const AppHandle& app, const std::string& session_id, uint32_t limit) {
  SortedJson p;
  p["sessionId"] = session_id;
  p["maxConcurrentAgents"] = effective_process_limit(limit);
  p["code"] = "PROCESS_LIMIT";
  p["message"] = process_limit_message(limit);
  emit_event(app, "session://process_limit", Json::parse(p.dump()));
}

void emit_idle_recycled(const AppHandle& app, const std::string& session_id, const std::string& reason) {
  emit_event(app, "session://idle_recycled", Json{{"reason", reason}, {"sessionId", session_id}});
}

bool SessionManager::process_in_use(const std::string& process_label, const std::string& except_session_id) {
  if (process_label.empty()) return false;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live && live->process_label == process_label && live->session_id != except_session_id && live->client) return true;
  }
  {
    std::lock_guard<std::mutex> g(background_mu);
    for (const auto& [k, b] : background) {
      if (b.process_label == process_label && b.session_id != except_session_id && b.client) return true;
    }
  }
  std::lock_guard<std::mutex> g(parked_mu);
  for (const auto& [k, p] : parked) {
    if (p.process_label == process_label && p.session_id != except_session_id) return true;
  }
  return false;
}

void SessionManager::release_process(std::shared_ptr<AcpClient> client, const std::string& process_label,
                                     const std::string& session_id,
                                     const std::optional<std::string>& agent_session_id) {
  if (!client) return;
  if (process_in_use(process_label, session_id)) {
    log::info(kProcessTarget, "process={} kept for its other sessions; released session={}", process_label, session_id);
    if (agent_session_id && !agent_session_id->empty()) evict_sessions(client, {*agent_session_id});
    return;
  }
  if (client) client->kill_agent_process();
}

void SessionManager::free_parked_group(std::vector<ParkedProcess>& members) {
  if (members.empty()) return;
  const std::string label = members.front().process_label;
  // The group was taken out of the parked map, so any record still found belongs to another session.
  if (process_in_use(label, "")) {
    std::vector<std::string> ids;
    for (const auto& p : members) {
      if (p.meta.agentSessionId && !p.meta.agentSessionId->empty()) ids.push_back(*p.meta.agentSessionId);
    }
    log::info(kProcessTarget, "process={} kept for its other sessions; released {} parked", label, members.size());
    if (!ids.empty()) evict_sessions(members.front().client, ids);
    return;
  }
  if (members.front().client) members.front().client->kill_agent_process();
}

void SessionManager::demote_live_session() {
  std::unique_lock<std::mutex> lk(live_mu);
  if (!live) return;
  if (!live->client_alive()) {
    live.reset();
    return;
  }
  if (session_is_busy(*live)) {
    SessionEntry e = std::move(*live);
    live.reset();
    lk.unlock();
    log::info(kProcessTarget, "acp demote busy session to background sid={} state={} open_tools={}", e.session_id,
              session_state_name(e.state), e.turn.open_tool_ids.size());
    std::lock_guard<std::mutex> g(background_mu);
    background.insert_or_assign(e.session_id, std::move(e));
    return;
  }
  if (live->state == SessionState::Idle || live->state == SessionState::Disconnected) {
    live.reset();
    return;
  }
  if (live->state != SessionState::Ready) {
    live.reset();
    return;
  }
  std::shared_ptr<AcpClient> client = std::move(live->client);
  if (!client || !client->alive()) {
    live.reset();
    return;
  }
  if (live->submitted) {
    ParkedProcess p = parked_from_entry(*live, std::move(client));
    live.reset();
    lk.unlock();
    std::lock_guard<std::mutex> g(parked_mu);
    parked.insert_or_assign(p.session_id, std::move(p));
    return;
  }
  std::string sid = live->session_id;
  std::string label = live->process_label;
  std::optional<std::string> agent_sid = live->meta.agentSessionId;
  live.reset();
  lk.unlock();
  bool shared = false;
  {
    std::lock_guard<std::mutex> g(parked_mu);
    for (const auto& [k, p] : parked) shared = shared || (p.process_label == label && p.session_id != sid);
  }
  if (!shared) {
    std::lock_guard<std::mutex> g(background_mu);
    for (const auto& [k, b] : background) shared = shared || (b.process_label == label && b.session_id != sid);
  }
  if (shared) {
    log::info(kProcessTarget, "acp detach unsubmitted session={} process={} (viewed only; shared process kept)", sid, label);
    if (agent_sid) {
      auto self = shared_from_this();
      detach_task_process([self, client, id = *agent_sid] { self->evict_sessions(client, {id}); });
    }
    return;
  }
  log::info(kProcessTarget, "acp detach unsubmitted session={} process={} (viewed only; closed)", sid, label);
  detach_task_process([client] {
    if (client) client->kill_agent_process();
  });
}

void SessionManager::park_background_session(const std::string& session_id) {
  std::optional<SessionEntry> taken;
  {
    std::lock_guard<std::mutex> g(background_mu);
    auto it = background.find(session_id);
    if (it == background.end()) return;
    const SessionEntry& e = it->second;
    if (e.state != SessionState::Ready || session_is_busy(e) || !e.client_alive()) return;
    taken = std::move(it->second);
    background.erase(it);
  }
  std::shared_ptr<AcpClient> client = std::move(taken->client);
  ParkedProcess p = parked_from_entry(*taken, std::move(client));
  {
    std::lock_guard<std::mutex> g(parked_mu);
    parked.insert_or_assign(session_id, std::move(p));
  }
  log::info(kProcessTarget, "acp background session ready → parked sid={}", session_id);
}

std::optional<SessionEntry> SessionManager::unpark_session(const std::string& session_id) {
  std::optional<ParkedProcess> p;
  {
    std::lock_guard<std::mutex> g(parked_mu);
    auto it = parked.find(session_id);
    if (it == parked.end()) return std::nullopt;
    p = std::move(it->second);
    parked.erase(it);
  }
  if (!p->client || !p->client->alive()) return std::nullopt;
  SessionEntry e = new_session_entry(p->session_id, p->process_label, std::move(p->meta));
  e.backend = p->backend;
  e.model_id = p->model_id;
  e.effort = p->effort;
  e.mode = p->mode;
  e.project_path = p->project_path;
  e.client = std::move(p->client);
  e.needs_prior_context = p->needs_prior_context;
  e.permission_policy = p->permission_policy;
  e.spawn_signature = p->spawn_signature;
  e.custom_route = p->custom_route;
  e.state = SessionState::Ready;
  return e;
}

void SessionManager::release_live_slot(const AppHandle& app) {
  std::optional<SessionSnapshot> snap;
  bool busy = false;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live) {
      busy = session_is_busy(*live);
      snap = build_runtime_snapshot(*live);
      if (busy && snap->state == SessionState::Ready) snap->state = SessionState::Streaming;
    }
  }
  demote_live_session();
  if (!snap) return;
  if (busy) {
    emit_session_runtime(app, *snap);
  } else if (snap->state == SessionState::Ready) {
    snap->streaming_message_id.reset();
    emit_session_runtime(app, *snap);
  }
}

void SessionManager::park_idle_background_sessions() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(background_mu);
    for (const auto& [k, v] : background) ids.push_back(k);
  }
  for (const auto& id : ids) park_background_session(id);
}

void SessionManager::prune_dead_parked_processes() {
  std::vector<ParkedProcess> dropped;  // released outside the lock
  std::lock_guard<std::mutex> g(parked_mu);
  for (auto it = parked.begin(); it != parked.end();) {
    if (!it->second.client || !it->second.client->alive()) {
      dropped.push_back(std::move(it->second));
      it = parked.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionManager::prune_dead_background_sessions() {
  std::lock_guard<std::mutex> g(background_mu);
  for (auto it = background.begin(); it != background.end();) {
    if (!it->second.client_alive()) it = background.erase(it);
    else ++it;
  }
}

SessionManager::WarmProcesses SessionManager::warm_processes() {
  WarmProcesses w;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live && live->client_alive()) w.live.push_back(live->session_id);
  }
  {
    std::lock_guard<std::mutex> g(background_mu);
    for (const auto& [k, e] : background) {
      if (e.client_alive()) w.background.push_back(k);
    }
  }
  {
    std::lock_guard<std::mutex> g(parked_mu);
    for (const auto& [k, p] : parked) {
      if (p.client && p.client->alive()) w.parked.push_back(k);
    }
  }
  return w;
}

uint32_t SessionManager::count_warm_processes() {
  const WarmProcesses w = warm_processes();
  return static_cast<uint32_t>(w.live.size() + w.background.size() + w.parked.size());
}

Status SessionManager::ensure_promptable(const AppHandle& app, const std::string& session_id) {
  auto live_holds_alive = [&](bool* other_busy_alive) {
    std::lock_guard<std::mutex> g(live_mu);
    if (!live) return false;
    // The built-in mock agent answers in-process: a live mock session has no agent process to check.
    if (live->session_id == session_id) return live->client_alive() || live->backend == kBackendMock;
    if (other_busy_alive) *other_busy_alive = live->client_alive() && session_is_busy(*live);
    return false;
  };
  bool other_busy = false;
  if (live_holds_alive(&other_busy)) return {};
  {
    std::lock_guard<std::mutex> g(background_mu);
    auto it = background.find(session_id);
    if (it != background.end() && it->second.client_alive()) {
      log::info(kProcessTarget, "acp promptable: background in-place sid={} (no live demote)", session_id);
      return {};
    }
  }
  bool in_parked = false;
  {
    std::lock_guard<std::mutex> g(parked_mu);
    in_parked = parked.count(session_id) > 0;
  }
  if (other_busy && in_parked) {
    if (auto e = unpark_session(session_id)) {
      SessionSnapshot snap = build_runtime_snapshot(*e);
      {
        std::lock_guard<std::mutex> g(background_mu);
        background.insert_or_assign(session_id, std::move(*e));
      }
      log::info(kProcessTarget, "acp promptable: parked → background sid={} (live busy preserved)", session_id);
      emit_session_runtime(app, snap);
      return {};
    }
  }
  if (live_holds_alive(nullptr)) return {};
  bool in_background = false;
  {
    std::lock_guard<std::mutex> g(background_mu);
    in_background = background.count(session_id) > 0;
  }
  {
    std::lock_guard<std::mutex> g(parked_mu);
    in_parked = parked.count(session_id) > 0;
  }
  auto no_process = [&] {
    return fail(fmt::format("CONNECT_FAILED: chat {} has no live agent process — reconnect and retry", session_id));
  };
  if (!in_background && !in_parked) return no_process();
  release_live_slot(app);
  bool again = false;
  {
    std::lock_guard<std::mutex> g(live_mu);
    again = live && live->client_alive();
  }
  if (again) demote_live_session();
  {
    std::optional<SessionEntry> leftover;
    std::lock_guard<std::mutex> g(live_mu);
    leftover = std::move(live);
    live.reset();
  }
  bool moved = false;
  {
    std::lock_guard<std::mutex> bg(background_mu);
    auto it = background.find(session_id);
    if (it != background.end()) {
      std::lock_guard<std::mutex> lg(live_mu);
      live = std::move(it->second);
      background.erase(it);
      moved = true;
    }
  }
  if (moved) {
    log::info(kProcessTarget, "acp focus: background → live sid={}", session_id);
    emit_session_state(app, build_session_snapshot(*this));
    return {};
  }
  if (auto e = unpark_session(session_id)) {
    {
      std::lock_guard<std::mutex> g(live_mu);
      live = std::move(*e);
    }
    log::info(kProcessTarget, "acp focus: parked → live sid={}", session_id);
    emit_session_state(app, build_session_snapshot(*this));
    return {};
  }
  return no_process();
}

void SessionManager::recycle_for_process_limit(const AppHandle& app, uint32_t count) {
  for (uint32_t pass = 0; pass < count; ++pass) {
    std::vector<ParkedProcess> victims;
    std::string label;
    {
      std::lock_guard<std::mutex> g(parked_mu);
      if (parked.empty()) return;
      std::vector<std::pair<std::string, std::vector<ParkedProcess>>> groups;
      for (auto& [sid, p] : parked) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto& gr) { return gr.first == p.process_label; });
        if (it == groups.end()) groups.push_back({p.process_label, {}}), it = std::prev(groups.end());
        it->second.push_back(std::move(p));
      }
      parked.clear();
      size_t victim = 0;
      auto age = [](const std::vector<ParkedProcess>& v) {
        Instant a = v.front().last_activity;
        for (const auto& p : v) a = std::min(a, p.last_activity);
        return a;
      };
      for (size_t i = 1; i < groups.size(); ++i) {
        if (age(groups[i].second) < age(groups[victim].second)) victim = i;
      }
      for (size_t i = 0; i < groups.size(); ++i) {
        if (i == victim) continue;
        for (auto& p : groups[i].second) {
          std::string sid = p.session_id;
          parked.insert_or_assign(sid, std::move(p));
        }
      }
      label = groups[victim].first;
      victims = std::move(groups[victim].second);
    }
    log::info(kProcessTarget, "process limit: recycling process={} sessions={}", label, victims.size());
    free_parked_group(victims);
    for (const auto& p : victims) emit_idle_recycled(app, p.session_id, "capacity");
  }
}

void SessionManager::run_idle_recycle_pass(const AppHandle& app) {
  const auto settings = load_settings();
  const uint32_t minutes = effective_idle_minutes(settings.agentIdleMinutes);
  const auto limit = std::chrono::minutes(minutes);
  const Instant now = Clock::now();
  auto idle = [&](Instant last) { return now >= last + limit; };

  prune_dead_parked_processes();
  prune_dead_background_sessions();
  park_idle_background_sessions();

  std::vector<std::pair<std::string, std::vector<ParkedProcess>>> to_recycle;
  {
    std::lock_guard<std::mutex> g(parked_mu);
    std::vector<std::pair<std::string, std::vector<ParkedProcess>>> groups;
    for (auto& [sid, p] : parked) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](auto& gr) { return gr.first == p.process_label; });
      if (it == groups.end()) groups.push_back({p.process_label, {}}), it = std::prev(groups.end());
      it->second.push_back(std::move(p));
    }
    parked.clear();
    for (auto& gr : groups) {
      bool all_idle = std::all_of(gr.second.begin(), gr.second.end(), [&](auto& p) { return idle(p.last_activity); });
      if (all_idle) {
        to_recycle.push_back(std::move(gr));
      } else {
        for (auto& p : gr.second) {
          std::string sid = p.session_id;
          parked.insert_or_assign(sid, std::move(p));
        }
      }
    }
  }
  for (auto& [label, members] : to_recycle) {
    log::info(kProcessTarget, "idle recycle process={} sessions={} after {}min", label, members.size(), minutes);
    free_parked_group(members);
    for (const auto& p : members) emit_idle_recycled(app, p.session_id, "idle");
  }
  to_recycle.clear();

  std::shared_ptr<AcpClient> taken;
  std::string sid, label;
  std::optional<std::string> agent_sid;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live && live->state == SessionState::Ready && !session_is_busy(*live) && idle(live->last_activity) &&
        live->client) {
      agent_sid = live->meta.agentSessionId;
      taken = std::move(live->client);
      live->client.reset();
      live->state = SessionState::Disconnected;
      live->last_error.reset();
      live->needs_prior_context = false;
      sid = live->session_id;
      label = live->process_label;
    }
  }
  if (taken) {
    log::info(kProcessTarget, "idle recycle live session={} after {}min", sid, minutes);
    // A background session's running turn may share the process: then the agent only forgets this one.
    bool background_uses = false;
    {
      std::lock_guard<std::mutex> g(background_mu);
      for (const auto& [k, b] : background) background_uses = background_uses || b.process_label == label;
    }
    if (background_uses) {
      if (agent_sid) evict_sessions(taken, {*agent_sid});
    } else {
      if (taken) taken->kill_agent_process();
    }
    taken.reset();
    if (!background_uses) {
      std::vector<ParkedProcess> dropped;
      std::lock_guard<std::mutex> g(parked_mu);
      for (auto it = parked.begin(); it != parked.end();) {
        if (it->second.process_label == label) {
          dropped.push_back(std::move(it->second));
          it = parked.erase(it);
        } else {
          ++it;
        }
      }
    }
    emit_idle_recycled(app, sid, "idle");
    emit_session_state(app, build_session_snapshot(*this));
  }

  std::optional<PrewarmedProcess> dead;
  {
    std::lock_guard<std::mutex> g(prewarm_mu);
    if (prewarm.kind == PrewarmSlot::Kind::Ready && prewarm.ready &&
        !(prewarm.ready->client && prewarm.ready->client->alive())) {
      dead = std::move(prewarm.ready);
      prewarm = PrewarmSlot{};
    }
  }
  if (dead) {
    log::info("morvet_gui_lib::session_manager::connect", "prewarm process {} recycled (dead)", dead->process_label);
    if (dead->client) dead->client->kill_agent_process();
  }
}

void start_idle_recycle_loop(const std::shared_ptr<SessionManager>& m, const AppHandle& app) {
  // The timer is the manager's, so its task holds the manager weakly.
  std::weak_ptr<SessionManager> weak = m;
  const auto tick = m->timings().idle_tick;
  tables(*m).idle_recycle_timer = runtime::every(tick, std::chrono::milliseconds::zero(), [weak, app] {
    if (auto self = weak.lock()) self->run_idle_recycle_pass(app);
  });
}

Json describe_session_entry(const SessionEntry& e, std::string_view slot) {
  SortedJson j;
  auto opt = [](const std::optional<std::string>& v) { return v ? SortedJson(*v) : SortedJson(nullptr); };
  j["slot"] = slot;
  j["state"] = session_state_name(e.state);
  j["backend"] = e.backend;
  j["modelId"] = opt(e.model_id);
  j["effort"] = opt(e.effort);
  j["mode"] = opt(e.mode);
  j["permissionPolicy"] = permission_policy_name(e.permission_policy);
  j["projectPath"] = opt(e.project_path);
  j["agentSessionId"] = opt(e.meta.agentSessionId);
  j["processId"] = e.process_label;
  j["agentAlive"] = e.client_alive();
  j["cwd"] = e.client ? SortedJson(e.client->cwd()) : SortedJson(nullptr);
  j["streamingMessageId"] = opt(e.turn.streaming_message_id);
  j["toolsThisTurn"] = e.turn.tool_call_events;
  j["openToolCount"] = e.turn.open_tool_ids.size();
  j["promptInFlight"] = e.turn.prompt_in_flight;
  j["needsHistoryBootstrap"] = e.needs_prior_context;
  if (e.last_error) {
    j["lastError"] = {{"code", session_error_code_name(e.last_error->code)}, {"message", e.last_error->message}};
  } else {
    j["lastError"] = nullptr;
  }
  return Json::parse(j.dump());
}

std::optional<Json> SessionManager::describe_session_process(const std::string& session_id) {
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live && live->session_id == session_id) return describe_session_entry(*live, "live");
  }
  {
    std::lock_guard<std::mutex> g(background_mu);
    auto it = background.find(session_id);
    if (it != background.end()) return describe_session_entry(it->second, "background");
  }
  std::lock_guard<std::mutex> g(parked_mu);
  auto it = parked.find(session_id);
  if (it == parked.end()) return std::nullopt;
  const ParkedProcess& p = it->second;
  SortedJson j;
  auto opt = [](const std::optional<std::string>& v) { return v ? SortedJson(*v) : SortedJson(nullptr); };
  j["slot"] = "parked";
  j["state"] = "Ready";
  j["backend"] = p.backend;
  j["modelId"] = opt(p.model_id);
  j["effort"] = opt(p.effort);
  j["mode"] = opt(p.mode);
  j["permissionPolicy"] = permission_policy_name(p.permission_policy);
  j["projectPath"] = opt(p.project_path);
  j["agentSessionId"] = opt(p.meta.agentSessionId);
  j["processId"] = p.process_label;
  j["agentAlive"] = p.client && p.client->alive();
  j["cwd"] = p.client ? SortedJson(p.client->cwd()) : SortedJson(nullptr);
  j["streamingMessageId"] = nullptr;
  j["toolsThisTurn"] = 0;
  j["openToolCount"] = 0;
  j["promptInFlight"] = false;
  j["needsHistoryBootstrap"] = p.needs_prior_context;
  j["lastError"] = nullptr;
  return Json::parse(j.dump());
}

}  // namespace morvet
