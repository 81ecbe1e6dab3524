// The live session's effort and mode: the change, its save outside the tables' locks, and the save of what
// a refused one kept.
#include "session_manager/live_settings.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"
#include "session_manager/session_core.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {

// The live settings' log lines keep the core's target, where they were first written.
constexpr const char* kLiveSettingsTarget = "morvet_gui_lib::session_manager::session_core";

// The kept settings and the one changed now written into the session's record; a record no longer in the
// index is left deleted.
Status save_live_settings(const std::string& session_id, const SessionEntry::UnsavedSettings& what) {
  return update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    for (auto& r : records) {
      if (r.id != session_id) continue;
      if (what.effort) r.effort = what.effort;
      if (what.mode) r.mode = what.mode;
      return true;
    }
    return false;
  });
}

// After a save of `what`: what it saved is no longer kept, unless changed again meanwhile; what failed is
// kept and told as a turn's unsaved row is, in lastError.
void settle_live_settings(SessionEntry& e, const SessionEntry::UnsavedSettings& what, const Status& saved) {
  auto& kept = e.unsaved_settings;
  if (saved) {
    if (kept.effort == what.effort) kept.effort.reset();
    if (kept.mode == what.mode) kept.mode.reset();
    if (kept.empty() && kept.shown) {
      if (e.last_error && e.last_error->message == *kept.shown) e.last_error.reset();
      kept.shown.reset();
    }
    return;
  }
  if (what.effort) kept.effort = what.effort;
  if (what.mode) kept.mode = what.mode;
  const std::string shown = fmt::format("The {} change could not be saved: {}",
                                        kept.effort && kept.mode ? "effort and mode"
                                        : kept.effort            ? "effort"
                                                                 : "mode",
                                        saved.error());
  e.last_error = SessionError{SessionErrorCode::CONNECT_FAILED, shown};
  kept.shown = shown;
  note_kept_unsaved();
}

LiveSettingChange change_live_setting(SessionCore& m, std::optional<std::string> SessionEntry::*field,
                                      std::optional<std::string> SessionMeta::*meta_field,
                                      std::optional<std::string> SessionEntry::UnsavedSettings::*kept_field,
                                      const std::string& value) {
  // One change saved at a time, in the order they were made, and none under the live slot's lock: the save
  // may wait for the store's lock or a slow disk, and every reader of the live slot would wait with it.
  std::lock_guard in_order(m.live_setting_saves_lock());
  LiveSettingChange out;
  std::string session_id;
  SessionEntry::UnsavedSettings what;
  m.with_live_slot([&](std::optional<SessionEntry>& live) {
    if (!live) return;
    out = LiveSettingChange{(*live).*field != value, live->client, live->meta.agentSessionId};
    (*live).*field = value;
    live->meta.*meta_field = value;
    session_id = live->session_id;
    what = live->unsaved_settings;
    what.*kept_field = value;
  });
  if (session_id.empty()) return out;
  const Status saved = save_live_settings(session_id, what);
  if (!saved)
    log::warn(kLiveSettingsTarget, "sessions index save of a live setting failed session={}: {}", session_id,
              saved.error());
  (void)m.with_session_entry(session_id, [&](SessionEntry& e, SessionTier) { settle_live_settings(e, what, saved); });
  // Told now when it failed, and when it mended what an earlier failure told.
  if (!saved || what.shown) emit_session_refresh(m, m.events_app(), session_id);
  return out;
}

}  // namespace

LiveSettingChange set_live_session_effort(SessionCore& m, const std::string& effort) {
  return change_live_setting(m, &SessionEntry::effort, &SessionMeta::effort, &SessionEntry::UnsavedSettings::effort,
                             effort);
}

LiveSettingChange set_live_session_mode(SessionCore& m, const std::string& mode) {
  return change_live_setting(m, &SessionEntry::mode, &SessionMeta::mode, &SessionEntry::UnsavedSettings::mode, mode);
}

Result<bool> save_kept_live_settings(SessionCore& m, const std::string& session_id) {
  std::lock_guard in_order(m.live_setting_saves_lock());
  SessionEntry::UnsavedSettings what;
  (void)m.with_session_entry(session_id, [&](SessionEntry& e, SessionTier) { what = e.unsaved_settings; });
  if (what.empty()) return false;
  const Status saved = save_live_settings(session_id, what);
  (void)m.with_session_entry(session_id, [&](SessionEntry& e, SessionTier) { settle_live_settings(e, what, saved); });
  if (!saved) return fail(saved.error());
  log::info(kLiveSettingsTarget, "sessions index saved the kept live settings session={}", session_id);
  return true;
}

}  // namespace morvet
