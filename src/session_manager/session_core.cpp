// The session core: the tables it owns, finding a session's entry, live or in the background, by
// session id or process label, the reads over every tier, the live settings and the live snapshot and
// its emits.
#include "session_manager/session_core.hpp"

#include <fmt/format.h>

#include "core/logging.hpp"
#include "session_manager/tables.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

SessionCore::SessionCore(SessionTimings timings) : tables_(std::make_unique<SessionTables>()), timings_(timings) {}

SessionCore::~SessionCore() = default;

void touch_session_activity(SessionCore& m, const std::string& session_id) {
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

bool SessionCore::with_session_entry(const std::string& session_id,
                                     const std::function<void(SessionEntry&, SessionTier)>& fn) {
  SessionTables& t = *tables_;
  {
    std::lock_guard<std::mutex> g(t.live_mu);
    if (t.live && t.live->session_id == session_id) {
      fn(*t.live, SessionTier::Live);
      return true;
    }
  }
  std::lock_guard<std::mutex> g(t.background_mu);
  auto it = t.background.find(session_id);
  if (it == t.background.end()) return false;
  fn(it->second, SessionTier::Background);
  return true;
}

bool SessionCore::with_process_entry(const std::string& process_label,
                                     const std::function<void(SessionEntry&, SessionTier)>& fn) {
  SessionTables& t = *tables_;
  if (process_label.empty()) return false;
  {
    std::lock_guard<std::mutex> g(t.live_mu);
    if (t.live && t.live->process_label == process_label) {
      fn(*t.live, SessionTier::Live);
      return true;
    }
  }
  std::lock_guard<std::mutex> g(t.background_mu);
  for (auto& [k, e] : t.background) {
    if (e.process_label == process_label) {
      fn(e, SessionTier::Background);
      return true;
    }
  }
  return false;
}

void SessionCore::with_live_slot(const std::function<void(std::optional<SessionEntry>&)>& fn) {
  SessionTables& t = *tables_;
  std::lock_guard<std::mutex> g(t.live_mu);
  fn(t.live);
}

SessionSnapshot build_session_snapshot(SessionCore& m) {
  std::lock_guard<std::mutex> g(tables(m).live_mu);
  return tables(m).live ? build_runtime_snapshot(*tables(m).live) : empty_session_snapshot();
}

void emit_live_state_in_order(SessionCore& m, const AppHandle& app) {
  std::lock_guard<std::mutex> ordered(tables(m).state_emit_mu);
  emit_session_state(app, build_session_snapshot(m));
}

void emit_session_refresh(SessionCore& m, const AppHandle& app, const std::string& session_id) {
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

SessionSnapshot finish_live_entry(SessionCore& m, const AppHandle& app,
                                  const std::function<void(SessionEntry&)>& edit) {
  SessionTables& t = tables(m);
  std::lock_guard<std::mutex> ordered(t.state_emit_mu);
  SessionSnapshot snap;
  {
    std::lock_guard<std::mutex> g(t.live_mu);
    if (t.live) edit(*t.live);
    snap = t.live ? build_runtime_snapshot(*t.live) : empty_session_snapshot();
  }
  emit_session_state(app, snap);
  return snap;
}

// ---- reads over every tier ----

bool SessionCore::process_in_use(const std::string& process_label, const std::string& except_session_id) {
  SessionTables& t = *tables_;
  if (process_label.empty()) return false;
  {
    std::lock_guard<std::mutex> g(t.live_mu);
    if (t.live && t.live->process_label == process_label && t.live->session_id != except_session_id && t.live->client)
      return true;
  }
  {
    std::lock_guard<std::mutex> g(t.background_mu);
    for (const auto& [k, b] : t.background) {
      if (b.process_label == process_label && b.session_id != except_session_id && b.client) return true;
    }
  }
  std::lock_guard<std::mutex> g(t.parked_mu);
  for (const auto& [k, p] : t.parked) {
    if (p.process_label == process_label && p.session_id != except_session_id) return true;
  }
  return false;
}

SessionCore::WarmProcesses SessionCore::warm_processes() {
  SessionTables& t = *tables_;
  WarmProcesses w;
  {
    std::lock_guard<std::mutex> g(t.live_mu);
    if (t.live && t.live->client_alive()) w.live.push_back(t.live->session_id);
  }
  {
    std::lock_guard<std::mutex> g(t.background_mu);
    for (const auto& [k, e] : t.background) {
      if (e.client_alive()) w.background.push_back(k);
    }
  }
  {
    std::lock_guard<std::mutex> g(t.parked_mu);
    for (const auto& [k, p] : t.parked) {
      if (p.client && p.client->alive()) w.parked.push_back(k);
    }
  }
  return w;
}

uint32_t SessionCore::count_warm_processes() {
  const WarmProcesses w = warm_processes();
  return static_cast<uint32_t>(w.live.size() + w.background.size() + w.parked.size());
}

void SessionCore::set_events_app(const AppHandle& app) {
  std::lock_guard<std::mutex> g(app_mu_);
  if (app) events_app_ = app;
}

AppHandle SessionCore::events_app() {
  std::lock_guard<std::mutex> g(app_mu_);
  return events_app_;
}

namespace {

constexpr const char* kCoreTarget = "morvet_gui_lib::session_manager::session_core";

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

}  // namespace

LiveSettingChange SessionCore::change_live_setting(
    std::optional<std::string> SessionEntry::*field, std::optional<std::string> SessionMeta::*meta_field,
    std::optional<std::string> SessionEntry::UnsavedSettings::*kept_field, const std::string& value) {
  // One change saved at a time, in the order they were made, and none under the live slot's lock: the save
  // may wait for the store's lock or a slow disk, and every reader of the live slot would wait with it.
  std::lock_guard<std::mutex> in_order(live_setting_saves_);
  LiveSettingChange out;
  std::string session_id;
  SessionEntry::UnsavedSettings what;
  with_live_slot([&](std::optional<SessionEntry>& live) {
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
    log::warn(kCoreTarget, "sessions index save of a live setting failed session={}: {}", session_id, saved.error());
  (void)with_session_entry(session_id, [&](SessionEntry& e, SessionTier) { settle_live_settings(e, what, saved); });
  // Told now when it failed, and when it mended what an earlier failure told.
  if (!saved || what.shown) emit_session_refresh(*this, events_app(), session_id);
  return out;
}

LiveSettingChange SessionCore::set_live_effort(const std::string& effort) {
  return change_live_setting(&SessionEntry::effort, &SessionMeta::effort, &SessionEntry::UnsavedSettings::effort,
                             effort);
}

LiveSettingChange SessionCore::set_live_mode(const std::string& mode) {
  return change_live_setting(&SessionEntry::mode, &SessionMeta::mode, &SessionEntry::UnsavedSettings::mode, mode);
}

Result<bool> SessionCore::save_kept_live_settings(const std::string& session_id) {
  std::lock_guard<std::mutex> in_order(live_setting_saves_);
  SessionEntry::UnsavedSettings what;
  (void)with_session_entry(session_id, [&](SessionEntry& e, SessionTier) { what = e.unsaved_settings; });
  if (what.empty()) return false;
  const Status saved = save_live_settings(session_id, what);
  (void)with_session_entry(session_id, [&](SessionEntry& e, SessionTier) { settle_live_settings(e, what, saved); });
  if (!saved) return fail(saved.error());
  log::info(kCoreTarget, "sessions index saved the kept live settings session={}", session_id);
  return true;
}

bool SessionCore::any_session_busy() {
  SessionTables& t = *tables_;
  {
    std::lock_guard<std::mutex> g(t.live_mu);
    if (t.live && session_is_busy(*t.live)) return true;
  }
  std::lock_guard<std::mutex> g(t.background_mu);
  for (const auto& [id, entry] : t.background) {
    if (session_is_busy(entry)) return true;
  }
  return false;
}

void SessionCore::wait_for_turn_tasks(std::string_view why) {
  (void)tables_->turn_tasks.wait(timings_.turn_task_wait, why);
}

void SessionCore::wait_for_turn_tasks_at_exit(std::chrono::milliseconds time_left) {
  (void)tables_->turn_tasks.wait(std::min(timings_.exit_turn_task_wait, time_left), "exit");
}

void SessionCore::halt_periodic_passes() {
  SessionTables& t = *tables_;
  t.prewarm_timer.cancel();
  t.watchdog_timer.stop();
  t.idle_recycle_timer.stop();
}

void SessionCore::stop_periodic_passes() {
  halt_periodic_passes();
  tables_->prewarm_timer.stop();
}

}  // namespace morvet
