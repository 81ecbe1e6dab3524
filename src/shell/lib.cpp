// The entry point's logic: application home, logging, daemon or GUI mode, the managed state, the shell
// with its bridge and single-instance lock, the setup sequence and the main loop until quit or a signal.
#include "shell/lib.hpp"
#include "core/crypto_init.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent_runs/agent_groups.hpp"
#include "app_config/app_definition.hpp"
#include "automations/always_on.hpp"
#include "automations/scheduler.hpp"
#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "commands/dispatcher.hpp"
#include "core/descendants.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/open_file_limit.hpp"
#include "core/paths.hpp"
#include "core/std_streams.hpp"
#include "desktop/menus.hpp"
#include "desktop/windows.hpp"
#include "files/media_protocol.hpp"
#include "mirror/host.hpp"
#include "mirror/switches.hpp"
#include "net/runtime.hpp"
#include "platform/bridge.hpp"
#include "platform/chromium_host.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "remote_im/bridge.hpp"
#include "remote_im/state.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/tool_normalize.hpp"
#include "shell/app_exit.hpp"
#include "shell/app_setup.hpp"
#include "shell/definition_wiring.hpp"
#include "shell/startup_thread.hpp"
#include "side_browser/downloads.hpp"
#include "side_browser/sbdl_protocol.hpp"
#include "stores/redact.hpp"
#include "stores/stored_secret_files.hpp"
#include "voice/host.hpp"

namespace morvet {

namespace {

constexpr const char* kLibTarget = "morvet_gui_lib";

[[noreturn]] void fatal(const std::string& message, int code = 1) {
  log::error(kLibTarget, "{}", message);
  flush_log_file();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void finish(int code) {
  flush_log_file();
  std::fflush(nullptr);
  // A thread let go at exit may still hold work; ending here skips static destructors it could race.
  std::_Exit(code);
}

// SIGINT and SIGTERM (blocked in every thread) are taken here and ask the shell to exit. A stop wakes the
// wait with one of the signals it waits for, since sigwait cannot watch the token.
void start_quit_signal_thread(std::shared_ptr<platform::Shell> shell, sigset_t quit_signals) {
  spawn_named_thread("quit-signals", [shell, quit_signals](std::stop_token stop) {
    const pthread_t self = pthread_self();
    std::stop_callback wake(stop, [self] { pthread_kill(self, SIGTERM); });
    int sig = 0;
    while (sigwait(&quit_signals, &sig) != 0) {
    }
    if (stop.stop_requested()) return;
    log::info(kLibTarget, "signal {} received, quitting", sig == SIGINT ? "SIGINT" : "SIGTERM");
    shell->request_exit(0);
  });
}

}  // namespace

bool is_daemon_mode(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--daemon") return true;
  }
  return false;
}

int run_app(int argc, char** argv) {
  // Before anything opens a descriptor: a parent that closed a standard stream would otherwise hand its
  // number to the first file opened here, and the log lines would go into that file.
  (void)hold_std_streams_open();
  // SIGINT and SIGTERM are taken by one waiting thread; every thread started from here on inherits the mask.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  // SIGCHLD goes to the orphan reaper alone, which unblocks it (core/descendants): no other thread's
  // wait is cut short by a child's end.
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child_ended, nullptr);

  // Room for the servers' waiting connections beside the bridge, the agents and the stores: the soft
  // limit of open files goes up to the hard one before anything opens many.
  (void)raise_open_file_limit();
  init_crypto_once();
  (void)ensure_app_home();
  init_logging();
  // Every secret already on disk is held from the start, so no line logs one before its store is read.
  (void)stored_secret_values();

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (!is_valid_utf8(argv[i])) fatal(fmt::format("argument {} is not valid UTF-8", i));
    args.emplace_back(argv[i]);
  }
  if (is_daemon_mode(args)) {
    pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
    // The daemon only writes proposal cards: it starts no agent and needs no other service.
    gui_daemon_tick();
  }
  process_args() = args;

  auto app = std::make_shared<AppContext>();
  MirrorHostOptions mirror_options = read_mirror_switches();
  app->mirror = std::make_shared<MirrorHost>(mirror_options);
  app->voice = std::make_shared<VoiceHost>();
  LoadedBridgeConfig bridge_config = load_bridge_persisted_config();
  app->remote_im = std::make_shared<RemoteImState>(bridge_config.config, bridge_config.stored);
  app->sessions = std::make_shared<SessionManager>();
  // A row or setting a failed save left kept is saved again as soon as any store takes a write.
  app->sessions->save_kept_unsaved_after_store_writes();
  set_media_scope(path_scope_media_scope());

  auto shell = std::make_shared<platform::Shell>(app_home_dir());
  app->shell = shell;
  app->events = shell;
  // The side browser's pages run in headless Chromium, started with the first webview.
  platform::ChromiumOptions chromium;
  chromium.clean_download_name = [](std::string_view name) { return sanitize_download_name(name); };
  shell->set_page_host(platform::ChromiumHost::create(shell, std::move(chromium)));

  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  std::weak_ptr<AppContext> weak = app;
  auto instance = platform::acquire_single_instance(app_home_dir(), args, cwd,
                                                    [weak](std::vector<std::string> a, std::string) {
                                                      if (auto s = weak.lock()) on_second_instance(s, a);
                                                    });
  if (!instance) fatal(fmt::format("single instance: {}", instance.error()));
  if (!*instance) {
    log::info(kLibTarget, "handed the launch to the running instance");
    finish(0);
  }
  // Everything this run starts stays its own to end, and what a killed run left is ended first.
  become_subreaper();
  end_recorded_agent_groups();
  // A delete a kill cut is finished before anything reads a chat: this run is the home's only one now.
  app->sessions->finish_cut_deletes();
  shell->record("register single_instance");
  shell->record("register kv_store");
  shell->record("register process");
  shell->record("register launch_at_login");
  shell->record("register window_state");
  shell->record("register managed_state");
  shell->register_uri_scheme("media", media_protocol_handler);
  auto built = build_app_context_on_startup_thread(generated_asset_parts());
  if (!built) fatal(fmt::format("application definition: {}", built.error().message), built.error().status);
  auto definition = std::make_shared<const AppDefinition>(std::move(*built));
  apply_app_definition(*shell, definition);
  shell->register_uri_scheme("sbdl", [weak_shell = std::weak_ptr<platform::Shell>(shell)](
                                         const platform::UriRequest& request, platform::UriResponder responder) {
    if (auto s = weak_shell.lock()) spawn_sbdl_protocol_thread(s, request, std::move(responder));
  });
  shell->set_app_menu_handler([weak](const std::string& id) {
    if (auto s = weak.lock()) on_app_menu_event(s, id);
  });
  shell->set_window_event_handler([weak](const std::string& label, platform::WindowEvent& ev) {
    if (auto s = weak.lock()) handle_main_window_event(s, label, ev);
  });
  shell->set_run_event_handler([weak](const platform::RunEvent& ev) {
    auto s = weak.lock();
    if (!s) return;
    if (ev.kind == platform::RunEventKind::Exit) {
      // The exit's independent steps start together, under one deadline.
      stop_exit_services(*s);
      start_ending_app_work(*s);
    }
    if (ev.kind == platform::RunEventKind::Reopen && !ev.has_visible_windows) show_main_window(*s);
  });

  CommandBodies bodies;
  bind_all_commands(bodies);
  auto dispatcher = std::make_shared<Dispatcher>(app, std::move(bodies));
  shell->record("register invoke_handler");

  auto key = platform::write_bridge_key(platform::bridge_key_path());
  if (!key) fatal(fmt::format("bridge key: {}", key.error()));
  auto bridge = platform::start_bridge(platform::bridge_socket_path(), *key, shell, dispatcher,
                                       [shell](std::function<void()> task) { shell->post(std::move(task)); });
  if (!bridge) fatal(bridge.error());

  start_quit_signal_thread(shell, quit_signals);

  SetupOptions options;
  options.args = args;
  if (const WindowSettings* main = find_window(definition->config, "main")) options.main_window = *main;
  shell->post([app, options] {
    if (auto st = app_setup(app, options); !st) fatal(fmt::format("error while running the setup: {}", st.error()));
    log::info(kLibTarget, "setup finished; the application is running");
  });
  int code = shell->run();
  // A command that comes once the quit has begun is refused; one taken before it is answered before the
  // bridge closes, so that a change it saved does not look failed.
  const auto answers_until = std::chrono::steady_clock::now() + kCommandAnswerWait;
  dispatcher->refuse_new_commands();
  end_app_work(*app);
  if (size_t left = dispatcher->wait_for_taken_commands(answers_until); left > 0)
    log::warn(kLibTarget, "{} command(s) still unanswered {} s after the quit began", left, kCommandAnswerWait.count());
  log::info(kLibTarget, "exiting with code {}", code);
  (*bridge)->stop();
  instance->reset();
  // Last, as everything above may still use its timers and its pool.
  (void)runtime::shutdown(std::min<std::chrono::milliseconds>(kThreadStopWait, exit_time_left()));
  finish(code);
}

}  // namespace morvet
