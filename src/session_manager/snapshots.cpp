// The emitters of snapshots and events to the front-end windows.
#include "session_manager/snapshots.hpp"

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

void emit_session_snapshot(const AppHandle& app, std::string_view event, const SessionSnapshot& snapshot) {
  emit_event(app, event, Json(snapshot));
}

void emit_session_state(const AppHandle& app, const SessionSnapshot& snapshot) {
  emit_session_snapshot(app, "session://state", snapshot);
}

void emit_session_runtime(const AppHandle& app, const SessionSnapshot& snapshot) {
  emit_session_snapshot(app, "session://runtime", snapshot);
}

}  // namespace morvet
