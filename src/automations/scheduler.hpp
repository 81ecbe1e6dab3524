// The in-app automation scheduler: the fire operation, the continuous loop, the one-shot mode and
// the process-wide state the runner status reports.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time_format.hpp"

namespace morvet {

struct AppServices;
class SessionManager;

struct FireOutcome {
  std::string kind;  // "busy", "none_due", "already_claimed", "error" or "fired"
  std::optional<std::string> automation_id;
  std::optional<std::string> error;
};

struct SchedulerTimings {
  std::chrono::milliseconds continuous_first{12000};
  std::chrono::milliseconds continuous_every{30000};
  std::chrono::milliseconds oneshot_delay{3000};
  std::chrono::milliseconds oneshot_turn_wait{600000};
  std::chrono::milliseconds oneshot_poll{1000};
};

// What a pass takes as "now" and as the local time zone (empty: the computer's own).
struct SchedulerClock {
  std::function<UtcTime()> now = utc_now;
  std::string zone;
};

// A due automation whose run failed is passed over for this long (doubling per failure, at most
// kFailureBackoffMax), so that the automations due after it still get their turn.
inline constexpr std::chrono::seconds kFailureBackoff{60};
inline constexpr std::chrono::seconds kFailureBackoffMax{1800};

// True when an argument is exactly "--fire-due-schedules", or ZIVO_FIRE_DUE_SCHEDULES, trimmed, is
// "1", "yes", "YES", "true" or "TRUE".
bool is_fire_due_schedules_oneshot(const std::vector<std::string>& args);
// The process arguments, set once at start-up.
std::vector<std::string>& process_args();

// One pass: fires at most one due automation.
FireOutcome run_automation_scheduler(const std::shared_ptr<AppServices>& app, const SchedulerClock& clock = {});

void record_scheduler_tick();
std::optional<std::string> last_scheduler_tick();
std::atomic<bool>& scheduler_started_flag();

// The reply of automation_runner_status.
Json automation_runner_status();

// Continuous mode: first pass after 12 s, then one 30 s after the end of each. Once per process.
void start_automation_scheduler(const std::shared_ptr<AppServices>& app, const SchedulerTimings& t = {});
// One-shot mode: one pass after 3 s; when it fired, waits for the turn (at most 600 s); then exit 0.
void start_automation_scheduler_oneshot(const std::shared_ptr<AppServices>& app, const SchedulerTimings& t = {});
// The exit's first step: cancels the passes not yet begun; neither mode runs again. A pass in progress
// is not waited for: one connecting a chat ends once the exit has ended the agent it is starting.
void halt_automation_scheduler();
// The same, and a pass in progress waited for.
void stop_automation_scheduler();

}  // namespace morvet
