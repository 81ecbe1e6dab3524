// The setup sequence run once the main loop is ready, the second-launch callback, the deferred remote IM
// autostart and the process-wide application handle.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config/app_definition.hpp"
#include "automations/scheduler.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"
#include "remote_im/state.hpp"

namespace morvet {

struct AppContext;

struct SetupOptions {
  std::vector<std::string> args;
  SchedulerTimings scheduler;
  std::chrono::milliseconds remote_im_delay{1500};
  uint16_t media_port = 0;
  // Told once the media server's start (on the blocking pool) has ended, whatever came of it: a test waits
  // for it before the home that start reads goes.
  std::function<void()> media_server_started;
  // The declared window that setup opens.
  WindowSettings main_window = main_window_settings();
};

// The saved geometry of "main" from the window-state file; nullopt when none is usable.
struct SavedWindowState {
  int64_t width = 0, height = 0, x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, fullscreen = false;
};
std::optional<SavedWindowState> read_saved_window_state(const std::filesystem::path& file);

// The shell's configuration of the declared main window.
platform::WindowConfig main_window_definition(const WindowSettings& w = main_window_settings());
// The definition changed by the saved state and the displays.
platform::WindowConfig restore_main_window(platform::WindowConfig def, const std::optional<SavedWindowState>& saved,
                                           const std::vector<platform::Display>& displays);

// "dark" or "light": the `theme` setting, else the system appearance read with `defaults`.
std::string decide_boot_theme(const std::string& theme_setting);
std::string boot_script(const std::string& theme);

// Gives the agent connection layer the services of the modules above it (model ids, credentials, the
// agent home's writers); the first step of app_setup.
void install_acp_services();
Status app_setup(const std::shared_ptr<AppContext>& app, const SetupOptions& options);

std::shared_ptr<AppContext> global_app_handle();
void set_global_app_handle(const std::shared_ptr<AppContext>& app);
// Emits "session://index_changed" once the handle is set; does nothing before.
void emit_session_index_changed(const std::string& session_id);

// Waits `delay`, then starts the bridge when it is on. Only while no switch is stored (no
// bridge-config.json at start-up) is it switched on and persisted first because a channel is ready.
void remote_im_deferred_autostart(const std::shared_ptr<RemoteImState>& state, std::chrono::milliseconds delay,
                                  BridgeStarter start);
Status autostart_bridge_if_ready(RemoteImState& state, BridgeState& locked, const BridgeStarter& start);

// A later launch's arguments, handed over by the single-instance lock.
void on_second_instance(const std::shared_ptr<AppContext>& app, const std::vector<std::string>& args);
void relay_second_instance(const std::shared_ptr<AppContext>& app);

}  // namespace morvet
