// The session manager: the tables it owns, finding a session's entry, live or in the background, by
// session id or process label, and the live snapshot and its emits.
#include "session_manager/manager.hpp"

#include "session_manager/tables.hpp"

namespace morvet {

SessionManager::SessionManager(SessionTimings timings)
    : tables_(std::make_unique<SessionTables>()),
      live_mu(tables_->live_mu),
      live(tables_->live),
      state_emit_mu(tables_->state_emit_mu),
      background_mu(tables_->background_mu),
      background(tables_->background),
      parked_mu(tables_->parked_mu),
      parked(tables_->parked),
      prewarm_mu(tables_->prewarm_mu),
      prewarm(tables_->prewarm),
      tool_identities(tables_->tool_identities),
      turn_tasks(tables_->turn_tasks),
      watchdog_timer(tables_->watchdog_timer),
      idle_recycle_timer(tables_->idle_recycle_timer),
      prewarm_timer(tables_->prewarm_timer),
      timings_(timings) {}

SessionManager::~SessionManager() = default;

void touch_session_activity(SessionManager& m, const std::string& session_id) {
  auto touch = [](SessionEntry& e) {
    e.last_activity = e.last_progress = Clock::now();
    e.turn.last_stall_notice.reset();
  };
  {
    std::lock_guard<std::mutex> g(tables(m).live_mu);
    if (tables(m).live && tables(m).live->session_id == session_id) {
      touch(*tables(m).live);
      return;
    }
  }
  std::lock_guard<std::mutex> g(tables(m).background_mu);
  auto it = tables(m).background.find(session_id);
  if (it != tables(m).background.end()) touch(it->second);
}

bool SessionManager::with_session_entry(const std::string& session_id,
                                        const std::function<void(SessionEntry&, SessionTier)>& fn) {
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live && live->session_id == session_id) {
      fn(*live, SessionTier::Live);
      return true;
    }
  }
  std::lock_guard<std::mutex> g(background_mu);
  auto it = background.find(session_id);
  if (it == background.end()) return false;
  fn(it->second, SessionTier::Background);
  return true;
}

bool SessionManager::with_process_entry(const std::string& process_label,
                                        const std::function<void(SessionEntry&, SessionTier)>& fn) {
  if (process_label.empty()) return false;
  {
    std::lock_guard<std::mutex> g(live_mu);
    if (live && live->process_label == process_label) {
      fn(*live, SessionTier::Live);
      return true;
    }
  }
  std::lock_guard<std::mutex> g(background_mu);
  for (auto& [k, e] : background) {
    if (e.process_label == process_label) {
      fn(e, SessionTier::Background);
      return true;
    }
  }
  return false;
}

void SessionManager::with_live_slot(const std::function<void(std::optional<SessionEntry>&)>& fn) {
  std::lock_guard<std::mutex> g(live_mu);
  fn(live);
}

SessionSnapshot build_session_snapshot(SessionManager& m) {
  std::lock_guard<std::mutex> g(tables(m).live_mu);
  return tables(m).live ? build_runtime_snapshot(*tables(m).live) : empty_session_snapshot();
}

void emit_live_state_in_order(SessionManager& m, const AppHandle& app) {
  std::lock_guard<std::mutex> ordered(tables(m).state_emit_mu);
  emit_session_state(app, build_session_snapshot(m));
}

void emit_session_refresh(SessionManager& m, const AppHandle& app, const std::string& session_id) {
  bool is_live = false;
  {
    std::lock_guard<std::mutex> g(tables(m).live_mu);
    is_live = tables(m).live && tables(m).live->session_id == session_id;
  }
  if (is_live) {
    // Under the emit lock, so a snapshot taken earlier on the events task cannot land after this newer one.
    emit_live_state_in_order(m, app);
    return;
  }
  std::optional<SessionSnapshot> snap;
  {
    std::lock_guard<std::mutex> g(tables(m).background_mu);
    auto it = tables(m).background.find(session_id);
    if (it != tables(m).background.end()) snap = build_runtime_snapshot(it->second);
  }
  if (snap) emit_session_runtime(app, *snap);
}

}  // namespace morvet
