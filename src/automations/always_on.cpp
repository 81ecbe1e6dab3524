// The always-on daemon loop.
#include "automations/always_on.hpp"

#include <ctime>
#include <thread>

#include "automations/store.hpp"
#include "core/logging.hpp"

namespace morvet {

namespace {
constexpr const char* kTarget = "morvet_gui_lib::always_on";

// Sleeps the whole duration even when a signal cuts a sleep short.
void sleep_full(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}
}  // namespace

Status run_daemon_pass() {
  // The daemon sees the same automations as the window; it only counts what is due here.
  auto automations = load_automations();
  size_t enabled = 0;
  for (const auto& a : automations) enabled += a.enabled ? 1 : 0;
  log::debug(kTarget, "daemon pass: {} automations, {} enabled", automations.size(), enabled);
  return {};
}

void run_daemon_loop(std::chrono::milliseconds interval, const std::function<bool()>& stop) {
  log::info(kTarget, "morvet-guid start");
  for (;;) {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
      log::error(kTarget, "system clock unreadable");
      std::abort();
    }
    if (auto st = run_daemon_pass(); !st) {
      log_emit(LogLevel::Warn, kTarget, "morvet-guid tick failed", {{"error", st.error()}});
    }
    sleep_full(interval);
    if (stop && stop()) return;
  }
}

void gui_daemon_tick() {
  run_daemon_loop(kDaemonTickInterval, nullptr);
  std::abort();  // the loop above has no way out
}

}  // namespace morvet
