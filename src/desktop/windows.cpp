// The main window's close, hide-to-tray, show and geometry handling.
#include "desktop/windows.hpp"

#include "automations/store.hpp"
#include "core/logging.hpp"
#include "desktop/pending_quit.hpp"
#include "desktop/shell_settings.hpp"
#include "net/runtime.hpp"
#include "session_manager/app_services.hpp"

namespace morvet {

namespace {
// Carries out what closing, moving or resizing the window labelled "main" leads to, by way of the
// shell. A close either hides the window to the tray or saves its geometry, emits an event and
// requests a quit with a grace period. Moves and resizes share one atomic counter, so a burst of
// them ends in a single delayed save. Without a shell the window operations do nothing, and a
// failed save is logged but stops no later step.
constexpr const char* kTopTarget = "morvet_gui_lib";
constexpr const char* kTrayTarget = "morvet_gui_lib::tray";
}  // namespace

std::atomic<uint64_t>& window_state_save_generation() {
  static std::atomic<uint64_t> gen{0};
  return gen;
}

void show_main_window(AppServices& app) {
  if (!app.shell) return;
  app.shell->set_activation_policy(platform::ActivationPolicy::Regular);
  app.shell->set_dock_visible(true);
  // The policy and the Dock icon come back even when there is no main window, because this check
  // follows them.
  if (!app.shell->has_window("main")) return;
  (void)app.shell->show_window("main");
  (void)app.shell->unminimize_window("main");
  (void)app.shell->focus_window("main");
}

void save_main_window_state(AppServices& app) {
  if (!app.shell) return;
  if (auto st = app.shell->save_window_state(); !st) {
    log_emit(LogLevel::Debug, kTopTarget, "window-state save failed", {{"error", st.error()}});
  }
}

void hide_to_tray(AppServices& app) {
  if (!app.shell) return;
  if (auto st = app.shell->save_window_state(); !st) {
    log_emit(LogLevel::Debug, kTrayTarget, "window-state save on hide-to-tray failed", {{"error", st.error()}});
  }
  if (app.shell->has_window("main")) (void)app.shell->hide_window("main");
  app.shell->set_dock_visible(false);
  app.shell->set_activation_policy(platform::ActivationPolicy::Accessory);
}

void emit_close_requested(AppServices& app) {
  if (app.events) app.events->emit("app://close-requested", Json(nullptr));
}

void handle_main_window_event(const std::shared_ptr<AppServices>& app, const std::string& label,
                              platform::WindowEvent& event, const MainWindowTimings& timings) {
  if (label != "main") return;
  using K = platform::WindowEventKind;
  if (event.kind == K::CloseRequested) {
    // Set before the branch, so the window is not closed directly on either path; the quit path
    // ends through request_quit.
    event.prevent_close = true;
    ShellSettings s = load_shell_settings();
    bool any_enabled = false;
    for (const auto& a : load_automations()) any_enabled = any_enabled || a.enabled;
    // With close_to_tray off and keep_tray_for_schedules on, one enabled automation hides the
    // window; with all of them disabled the close goes on to quit.
    bool hide = s.close_to_tray || (s.keep_tray_for_schedules && any_enabled);
    if (hide) {
      hide_to_tray(*app);
      return;
    }
    save_main_window_state(*app);
    emit_close_requested(*app);
    request_quit(app, timings.quit_grace);
    return;
  }
  if (event.kind == K::Resized || event.kind == K::Moved || event.kind == K::ScaleFactorChanged) {
    // fetch_add returns the old value, hence the + 1. For events at 0 and 100 ms with the 400 ms
    // default, the first timer holds 1, finds 2 and does nothing; the second saves at about 500
    // ms.
    uint64_t mine = window_state_save_generation().fetch_add(1) + 1;
    // A weak pointer keeps a pending timer from prolonging the life of the services.
    std::weak_ptr<AppServices> weak = app;
    runtime::post_after(timings.debounce, [weak, mine] {
      auto a = weak.lock();
      if (a && window_state_save_generation().load() == mine) save_main_window_state(*a);
    });
  }
}

}  // namespace morvet
