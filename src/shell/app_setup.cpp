// The setup sequence, second launches, the deferred remote IM autostart and the application handle.
#include "shell/app_setup.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/aux_home_refresh.hpp"
#include "account/aux_services.hpp"
#include "account/conjure_hook.hpp"
#include "acp/client.hpp"
#include "acp/services.hpp"
#include "agent_config/home_switches.hpp"
#include "agent_config/prefs.hpp"
#include "app_config/app_definition.hpp"
#include "commands/app_context.hpp"
#include "core/file_io.hpp"
#include "core/home_areas.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "desktop/menus.hpp"
#include "desktop/shell_settings.hpp"
#include "desktop/tray.hpp"
#include "desktop/windows.hpp"
#include "files/editors_list.hpp"
#include "mcp/inject.hpp"
#include "mirror/host.hpp"
#include "mirror/host_start.hpp"
#include "net/runtime.hpp"
#include "providers/agent_auth.hpp"
#include "remote_im/bridge.hpp"
#include "remote_im/state.hpp"
#include "session_manager/agent_stderr.hpp"
#include "session_manager/resolved_prefs.hpp"
#include "shell/host_vision_bridge.hpp"
#include "shell/local_servers.hpp"
#include "stores/path_scope.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kTarget = "morvet_gui_lib";
constexpr std::chrono::milliseconds kPrewarmDelay{2500};

std::mutex g_handle_mu;
// Weak: the context belongs to whoever runs the application; once it is gone (a finished run in the
// same process) the handle is empty instead of reaching into the parts that context has torn down.
std::weak_ptr<AppContext> g_handle;

std::optional<int64_t> int_field(const Json& e, const char* k) {
  auto it = e.find(k);
  if (it == e.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Standard output of a program found on PATH; nullopt when it cannot be started.
std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
  Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.stderr_mode = Stdio::Null;
  auto out = run_process(cmd);
  if (!out) return std::nullopt;
  return std::move(out->stdout_bytes);
}

void step(const std::shared_ptr<AppContext>& app, const char* name) { app->shell->record(fmt::format("setup: {}", name)); }
}  // namespace

std::optional<SavedWindowState> read_saved_window_state(const std::filesystem::path& file) {
  auto text = read_whole_file(file, kSettingsFileCap);
  if (!text) return std::nullopt;
  const Json j = parse_json_or_discarded(*text);
  if (!j.is_object() || !j.contains("main") || !j["main"].is_object()) return std::nullopt;
  const Json& e = j["main"];
  auto w = int_field(e, "width"), h = int_field(e, "height"), x = int_field(e, "x"), y = int_field(e, "y");
  if (!w || !h || !x || !y || *w <= 0 || *h <= 0) return std::nullopt;
  SavedWindowState s;
  s.width = *w;
  s.height = *h;
  s.x = *x;
  s.y = *y;
  s.prev_x = int_field(e, "prev_x").value_or(*x);
  s.prev_y = int_field(e, "prev_y").value_or(*y);
  if (e.contains("maximized") && e["maximized"].is_boolean()) s.maximized = e["maximized"].get<bool>();
  if (e.contains("fullscreen") && e["fullscreen"].is_boolean()) s.fullscreen = e["fullscreen"].get<bool>();
  return s;
}

platform::WindowConfig main_window_definition(const WindowSettings& w) {
  platform::WindowConfig c;
  c.label = w.label;
  c.title = w.title;
  c.url = w.page;
  c.width = w.width;
  c.height = w.height;
  c.min_width = w.min_width;
  c.min_height = w.min_height;
  c.visible = w.visible;
  c.focus = w.focus;
  c.center = w.center;
  return c;
}

platform::WindowConfig restore_main_window(platform::WindowConfig def, const std::optional<SavedWindowState>& saved,
                                           const std::vector<platform::Display>& displays) {
  def.visible = false;
  def.focus = false;
  if (!saved) {
    def.center = true;
    return def;
  }
  const platform::Display* confirming = nullptr;
  const std::array<std::pair<int64_t, int64_t>, 4> corners = {{{saved->x, saved->y},
                                                                {saved->x + saved->width, saved->y},
                                                                {saved->x, saved->y + saved->height},
                                                                {saved->x + saved->width, saved->y + saved->height}}};
  for (const auto& d : displays) {
    for (auto [cx, cy] : corners) {
      if (cx >= d.x && cx < d.x + d.width && cy >= d.y && cy < d.y + d.height) {
        confirming = &d;
        break;
      }
    }
    if (confirming) break;
  }
  double scale = 1.0;
  if (confirming) {
    scale = confirming->scale;
  } else {
    for (const auto& d : displays) {
      if (d.main) {
        scale = d.scale;
        break;
      }
    }
  }
  if (scale <= 0) scale = 1.0;
  def.width = std::max(static_cast<double>(saved->width) / scale, def.min_width.value_or(0));
  def.height = std::max(static_cast<double>(saved->height) / scale, def.min_height.value_or(0));
  def.maximized = false;
  def.fullscreen = saved->fullscreen;
  if (confirming) {
    def.x = static_cast<double>(saved->maximized ? saved->prev_x : saved->x) / scale;
    def.y = static_cast<double>(saved->maximized ? saved->prev_y : saved->y) / scale;
    def.center = false;
  } else {
    def.x.reset();
    def.y.reset();
    def.center = true;
  }
  return def;
}

std::string decide_boot_theme(const std::string& theme_setting) {
  std::string t = ascii_lower(trim_unicode(theme_setting));
  if (t == "dark") return "dark";
  if (t == "light") return "light";
  auto out = run_capture({"defaults", "read", "-g", "AppleInterfaceStyle"});
  if (!out) return "dark";
  return ascii_lower(*out).find("dark") != std::string::npos ? "dark" : "light";
}

std::string boot_script(const std::string& theme) {
  std::string lit = Json(theme).dump();
  return fmt::format(
      "(function(){{try{{Object.defineProperty(window,\"__ZIVO_BOOT_THEME__\",{{value:{0},writable:false,"
      "configurable:false}});if(document.documentElement){{document.documentElement.setAttribute(\"data-theme\",{0});"
      "}}}}catch(e){{}}}})();",
      lit);
}

std::shared_ptr<AppContext> global_app_handle() {
  std::lock_guard<std::mutex> g(g_handle_mu);
  return g_handle.lock();
}

void set_global_app_handle(const std::shared_ptr<AppContext>& app) {
  std::lock_guard<std::mutex> g(g_handle_mu);
  if (g_handle.expired()) g_handle = app;
}

void emit_session_index_changed(const std::string& session_id) {
  auto app = global_app_handle();
  if (!app || !app->events) return;
  app->events->emit("session://index_changed", Json{{"sessionId", session_id}, {"source", "remote_im"}});
}

Status autostart_bridge_if_ready(RemoteImState& state, BridgeState& locked, const BridgeStarter& start) {
  if (state.running()) return {};
  // A switch on disk is the user's (or a file kept aside as corrupt): only a bridge nobody has
  // configured yet is switched on because a channel is ready.
  if (!locked.config_stored) {
    if (!locked.config.enabled && !any_channel_ready()) return {};
    locked.config.enabled = true;
    persist_bridge_config(locked);
  }
  if (!locked.config.enabled) return {};
  log::info("morvet_gui_lib::remote_im::bridge", "remote_im: auto-starting bridge (enabled + ready instances)");
  return start(state, locked);
}

void remote_im_deferred_autostart(const std::shared_ptr<RemoteImState>& state, std::chrono::milliseconds delay,
                                  BridgeStarter start) {
  std::weak_ptr<RemoteImState> weak = state;
  state->autostart_timer = runtime::run_after(delay, [weak, start = std::move(start)] {
    auto state = weak.lock();
    if (!state) return;
    log::info(kTarget, "remote_im: deferred autostart begin");
    state->with_bridge([&](BridgeState& locked) {
      if (auto st = autostart_bridge_if_ready(*state, locked, start); !st) {
        log_emit(LogLevel::Warn, "morvet_gui_lib::remote_im", "remote_im: auto-start skipped/failed",
                 {{"error", st.error()}});
      }
    });
    log::info(kTarget, "remote_im: deferred autostart finished");
  });
}

void relay_second_instance(const std::shared_ptr<AppContext>& app) {
  auto out = run_automation_scheduler(app);
  log_emit(LogLevel::Info, "automation_runner", "secondary-instance oneshot relayed to primary", {{"kind", out.kind}});
}

void on_second_instance(const std::shared_ptr<AppContext>& app, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--fire-due-schedules") {
      runtime::spawn_blocking([app] { relay_second_instance(app); });
      return;
    }
  }
  if (app->shell) app->shell->post([app] { show_main_window(*app); });
}

void install_acp_services() {
  AcpServices s;
  s.resolve_agent_model_id = [](std::string_view requested) { return resolve_agent_model_id(requested); };
  s.has_official_credentials = [] { return has_official_credentials(); };
  s.sync_conjure_block_hook = [](std::string_view mode) { return sync_conjure_block_hook(mode); };
  s.sync_agent_home_auth_json = [] { return sync_agent_home_auth_json(); };
  s.sync_agent_prefs = [](std::string_view mode, std::string_view policy) { return sync_agent_prefs(mode, policy); };
  s.sync_agent_home_settings = [](std::string_view mode, const std::optional<std::string>& policy,
                                  const AppSettings& st, const std::vector<SyncedKeys>& also) {
    AgentHomeSwitches w;
    w.permission_policy = policy;
    w.also = also;
    w.subagents = st.subagentsEnabled;
    w.memory = st.experimentalMemory;
    w.todo_gate = st.todoGateEnabled;
    w.todo_gate_max_fires_per_prompt = st.todoGateMaxFiresPerPrompt;
    w.subagent_worktree_snapshot = st.subagentWorktreeSnapshotEnabled;
    w.auto_wake = st.autoWakeEnabled;
    w.two_pass_compaction = st.twoPassCompactionEnabled;
    // The spawn goes on with the file as it was; what was held back and why is the connect's warning.
    if (auto synced = sync_agent_home_switches(mode, w); !synced) {
      log::warn("morvet_gui_lib::session_manager::connect", "sync agent home settings: {}", synced.error());
    }
  };
  s.build_session_mcp_servers = [](const std::string& cwd) -> Result<Json> { return build_session_mcp_servers(cwd); };
  set_acp_services(std::move(s));
}

Status app_setup(const std::shared_ptr<AppContext>& app, const SetupOptions& opt) {
  auto& shell = *app->shell;
  install_acp_services();
  step(app, "refresh_path_scope_roots");
  refresh_path_scope_roots();
  // What writers killed before their rename left beside the stores, copies of secrets among them.
  runtime::spawn_blocking([] {
    if (const size_t n = clear_dead_temporaries_of_homes(); n > 0)
      log::info(kTarget, "removed {} temporary files that killed writes left", n);
  });
  auto saved = read_saved_window_state(shell.window_state_path());
  auto def = restore_main_window(main_window_definition(opt.main_window), saved, shell.displays());
  ShellSettings settings = load_shell_settings();
  std::string theme = decide_boot_theme(settings.theme);
  def.init_scripts.push_back(boot_script(theme));
  if (auto st = shell.create_window(def); !st) return st;
  (void)shell.set_background("main", {0, 0, 0, 0});
  (void)shell.set_theme("main", theme == "light" ? "light" : "dark");
  if (saved && saved->maximized) {
    (void)shell.maximize_window("main");
    shell.post([app] {
      (void)app->shell->show_window("main");
      (void)app->shell->focus_window("main");
    });
  } else {
    (void)shell.show_window("main");
    (void)shell.focus_window("main");
  }
  step(app, "spawn_editors_scan");
  spawn_editors_scan(app->events);
  step(app, "start_media_server");
  runtime::spawn_blocking([app, port = opt.media_port, started = opt.media_server_started] {
    start_media_server(app, port);
    if (started) started();
  });
  if (auto st = build_app_menu(*app); !st) log::warn(kTarget, "app menu setup: {}", st.error());
  if (auto st = create_tray_icon(app); !st) log::warn(kTarget, "tray setup: {}", st.error());
  step(app, "session tasks");
  if (app->sessions) {
    app->sessions->set_has_official_credentials([] { return has_official_credentials(); });
    app->sessions->set_mcp_servers_for_project(
        [](const std::string& project) -> Result<Json> { return build_session_mcp_servers(project); });
    set_agent_stderr_observer([](const std::string& text) { note_mcp_auth_required(text); });
    app->sessions->set_image_describer(make_host_image_describer());
    app->sessions->set_events_app(app->events);
    app->sessions->start_periodic_passes(app->events, kPrewarmDelay);
  }
  step(app, "official aux home refresh");
  start_official_aux_home_refresh();
  bool oneshot = is_fire_due_schedules_oneshot(opt.args);
  if (oneshot) {
    step(app, "scheduler oneshot");
    start_automation_scheduler_oneshot(app, opt.scheduler);
  } else {
    step(app, "scheduler");
    start_automation_scheduler(app, opt.scheduler);
  }
  bool in_tray = false;
  for (const auto& a : opt.args) in_tray = in_tray || a == "--start-in-tray";
  if (!in_tray) {
    const char* v = std::getenv("ZIVO_START_IN_TRAY");
    std::string s = v ? v : "";
    in_tray = s == "1" || s == "yes" || s == "true" || s == "TRUE";
  }
  if (in_tray || oneshot) hide_to_tray(*app);
  set_global_app_handle(app);
  step(app, "global handle");
  if (app->remote_im) {
    const BridgeStartOptions bridge_options = bridge_start_options_for(*app);
    remote_im_deferred_autostart(app->remote_im, opt.remote_im_delay,
                                 [bridge_options](RemoteImState& state, BridgeState& locked) {
                                   return start_im_bridge(state, locked, bridge_options);
                                 });
    remote_im_bridge_watchdog(app->remote_im, [bridge_options](RemoteImState& state, BridgeState& locked) {
      return start_im_bridge(state, locked, bridge_options);
    });
  }
  step(app, "remote im tasks");
  if (app->mirror && mirror_host_options(*app->mirror).headless) {
    mirror_host_attach(*app->mirror, app->events, app->sessions);
    log::info(kTarget, "ZIVO_MIRROR_HEADLESS=1 — auto-starting mirror host");
    auto host = app->mirror;
    runtime::spawn_blocking([host] { headless_mirror_start_task(host); });
  }
  step(app, "mirror");
  auto enabled = shell.autostart_is_enabled();
  if (!enabled) {
    log::warn(kTarget, "launch-at-login is_enabled: {}", enabled.error());
  } else if (*enabled != settings.launch_at_login) {
    auto st = settings.launch_at_login ? shell.autostart_enable() : shell.autostart_disable();
    if (!st) log::warn(kTarget, "launch-at-login sync: {}", st.error());
  }
  step(app, "done");
  return {};
}

}  // namespace morvet
