// The pending-quit flag, its round counter and the watchdog thread.
#include "desktop/pending_quit.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/logging.hpp"
#include "platform/shell.hpp"
#include "session_manager/app_services.hpp"

#include "core/named_thread.hpp"

namespace morvet {

namespace {
constexpr const char* kTarget = "morvet_gui_lib::pending_quit";

void sleep_full(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}
}  // namespace

std::atomic<bool>& pending_quit_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<uint64_t>& quit_generation() {
  static std::atomic<uint64_t> gen{0};
  return gen;
}

void exit_app(AppServices& app, int code) {
  if (app.shell && app.shell->request_exit(code)) return;
  flush_log_file();
  std::fflush(nullptr);
  std::_Exit(code);
}

void pending_quit_watchdog(const std::shared_ptr<AppServices>& app, uint64_t round, std::chrono::milliseconds grace) {
  sleep_full(grace);
  // An exit already under way (a second close, a forced quit) needs no second one.
  if (app->shell && app->shell->exit_requested()) return;
  if (pending_quit_flag().load() && quit_generation().load() == round) {
    log_emit(LogLevel::Warn, kTarget, "pending quit: frontend did not complete quit — host force exit",
             {{"secs", std::to_string(std::chrono::ceil<std::chrono::seconds>(grace).count())}});
    exit_app(*app, 0);
  }
}

void request_quit(const std::shared_ptr<AppServices>& app, std::chrono::milliseconds grace) {
  if (pending_quit_flag().exchange(true)) {
    log::info(kTarget, "pending quit: second close request → force exit now");
    exit_app(*app, 0);
    return;
  }
  uint64_t round = quit_generation().fetch_add(1) + 1;
  if (auto st = spawn_named_thread("pending-quit", [app, round, grace] { pending_quit_watchdog(app, round, grace); });
      !st) {
    // The flag stays set, so the next close exits at once.
    log::warn(kTarget, "pending quit: watchdog thread failed: {}", st.error());
  }
}

void app_force_quit(AppServices& app) {
  pending_quit_flag().exchange(false);
  quit_generation().fetch_add(1);
  exit_app(app, 0);
}

void app_cancel_pending_quit() {
  pending_quit_flag().exchange(false);
  quit_generation().fetch_add(1);
}

}  // namespace morvet
