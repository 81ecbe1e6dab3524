// The always-on daemon loop.
#include "automations/always_on.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "automations/tick.hpp"
#include "core/logging.hpp"
#include "net/runtime.hpp"

namespace morvet {

namespace {
constexpr const char* kTarget = "morvet_gui_lib::always_on";

void daemon_tick(const std::function<UtcTime()>& clock) {
  if (auto ticked = collect_due_automations(clock()); !ticked)
    log_emit(LogLevel::Warn, kTarget, "morvet-guid tick failed", {{"e", ticked.error()}});
}
}  // namespace

void run_daemon_loop(std::chrono::milliseconds interval, const std::function<bool()>& stop,
                     const std::function<UtcTime()>& clock) {
  log_emit(LogLevel::Info, kTarget, "morvet-guid start", {{"version", "morvet-guid/1"}});
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
  bool first = true;  // the runs never overlap, so only one touches it at a time
  runtime::Timer timer = runtime::every(interval, std::chrono::milliseconds::zero(), [&] {
    {
      std::lock_guard<std::mutex> g(mu);
      if (done) return;
      // The stop is asked after each interval, never before the first tick.
      done = !first && stop && stop();
      if (done) {
        ended.notify_all();
        return;
      }
    }
    first = false;
    daemon_tick(clock);
  });
  std::unique_lock<std::mutex> g(mu);
  ended.wait(g, [&] { return done; });
  g.unlock();
  timer.stop();
}

void gui_daemon_tick() {
  run_daemon_loop(kDaemonTickInterval, nullptr);
  std::abort();  // the loop above has no way out
}

}  // namespace morvet
