// The manager's session snapshot and the emitters of snapshots and events to the windows.
#include "session_manager/manager.hpp"
#include "session_manager/tables.hpp"

#include "platform/event_emitter.hpp"

namespace morvet {

void emit_event(const AppHandle& app, std::string_view event, const Json& payload) {
  if (!app) return;
  try {
    app->emit(event, payload, std::nullopt);
  } catch (...) {
    // A failed emit is dropped.
  }
}

SessionSnapshot build_session_snapshot(SessionManager& m) {
  std::lock_guard<std::mutex> g(tables(m).live_mu);
  return tables(m).live ? build_runtime_snapshot(*tables(m).live) : empty_session_snapshot();
}

void emit_session_snapshot(const AppHandle& app, std::string_view event, const SessionSnapshot& snapshot) {
  emit_event(app, event, Json(snapshot));
}

void emit_session_state(const AppHandle& app, const SessionSnapshot& snapshot) {
  emit_session_snapshot(app, "session://state", snapshot);
}

void emit_session_runtime(const AppHandle& app, const SessionSnapshot& snapshot) {
  emit_session_snapshot(app, "session://runtime", snapshot);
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
    // Built and sent under the emit lock, so a snapshot taken earlier on the events task cannot
    // land after this newer one.
    std::lock_guard<std::mutex> ordered(tables(m).state_emit_mu);
    emit_session_state(app, build_session_snapshot(m));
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
