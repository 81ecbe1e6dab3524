// The always-on daemon loop.
#include "automations/always_on.hpp"

#include <cstdlib>
#include <thread>

#include "automations/tick.hpp"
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

void run_daemon_loop(std::chrono::milliseconds interval, const std::function<bool()>& stop,
                     const std::function<UtcTime()>& clock) {
  log_emit(LogLevel::Info, kTarget, "morvet-guid start", {{"version", "morvet-guid/1"}});
  for (;;) {
    if (auto ticked = collect_due_automations(clock()); !ticked)
      log_emit(LogLevel::Warn, kTarget, "morvet-guid tick failed", {{"e", ticked.error()}});
    sleep_full(interval);
    if (stop && stop()) return;
  }
}

void gui_daemon_tick() {
  run_daemon_loop(kDaemonTickInterval, nullptr);
  std::abort();  // the loop above has no way out
}

}  // namespace morvet
