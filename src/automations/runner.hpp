// The automation scheduler's starters and one scheduler pass.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace morvet {

struct AppContext;

struct FireOutcome {
  std::string kind;  // "busy", "none_due", "already_claimed", "error" or "fired"
  std::optional<std::string> automation_id;
  std::optional<std::string> error;
};

struct SchedulerTimings {
  std::chrono::milliseconds continuous_first{12000};
  std::chrono::milliseconds continuous_every{30000};
  std::chrono::milliseconds oneshot_delay{3000};
};

// The records of automations.json (empty when missing or unreadable).
std::vector<Json> load_automation_records();
bool automation_enabled(const Json& automation);

// True when an argument is exactly "--fire-due-schedules", or ZIVO_FIRE_DUE_SCHEDULES, trimmed, is
// "1", "yes", "YES", "true" or "TRUE".
bool is_fire_due_schedules_oneshot(const std::vector<std::string>& args);

// The process arguments, set once at start-up.
std::vector<std::string>& process_args();

// One pass: fires at most one due automation.
FireOutcome run_automation_scheduler(const std::shared_ptr<AppContext>& app);

// The process-wide started flag, read by the runner's status command.
std::atomic<bool>& scheduler_started_flag();

// Continuous mode: first pass after 12 s, then one every 30 s. Logs a warning when already started.
void start_automation_scheduler(const std::shared_ptr<AppContext>& app, const SchedulerTimings& t = {});
// One-shot mode: one pass after 3 s; when it fired, waits for that turn (at most 600 s), then exits.
void start_automation_scheduler_oneshot(const std::shared_ptr<AppContext>& app, const SchedulerTimings& t = {});

}  // namespace morvet
