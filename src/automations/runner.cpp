// The automation scheduler's starters and its pass.
#include "automations/runner.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "session_manager/app_context.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/json_strict.hpp"
#include "platform/shell.hpp"
#include "core/runtime.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace {
constexpr const char* kRunnerTarget = "automation_runner";

void schedule_loop(std::weak_ptr<AppContext> weak, std::chrono::milliseconds every) {
  runtime::run_after(every, [weak, every] {
    auto app = weak.lock();
    if (!app) return;
    auto out = run_automation_scheduler(app);
    if (out.kind == "error") log_emit(LogLevel::Warn, kRunnerTarget, "tick error", {{"error", out.error.value_or("")}});
    schedule_loop(weak, every);
  });
}
}  // namespace

std::vector<Json> load_automation_records() {
  auto text = read_whole_file(app_home_dir() / "automations.json");
  if (!text) return {};
  Json j = parse_json_or_discarded(*text);
  if (!j.is_array()) return {};
  return std::vector<Json>(j.begin(), j.end());
}

bool automation_enabled(const Json& a) {
  return a.is_object() && a.contains("enabled") && a["enabled"].is_boolean() && a["enabled"].get<bool>();
}

bool is_fire_due_schedules_oneshot(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--fire-due-schedules") return true;
  }
  const char* v = std::getenv("ZIVO_FIRE_DUE_SCHEDULES");
  if (v == nullptr || !is_valid_utf8(v)) return false;
  auto t = trim_unicode(v);
  return t == "1" || t == "yes" || t == "YES" || t == "true" || t == "TRUE";
}

FireOutcome run_automation_scheduler(const std::shared_ptr<AppContext>& app) {
  const UtcTime now = utc_now();
  for (const auto& a : load_automation_records()) {
    if (!automation_enabled(a)) continue;
    // Only a stored next run that has come counts as due here; the first due one decides the pass.
    if (!a.contains("nextRunAt") || !a["nextRunAt"].is_string()) continue;
    auto next = parse_rfc3339(a["nextRunAt"].get<std::string>());
    if (!next || *next > now) continue;
    FireOutcome out{"error", std::nullopt, "automation runner is not part of this build"};
    std::string title = a.contains("title") && a["title"].is_string() ? a["title"].get<std::string>() : "";
    if (a.contains("id") && a["id"].is_string()) out.automation_id = a["id"].get<std::string>();
    if (app && app->events) {
      app->events->emit("automation://error", Json{{"automationId", out.automation_id.value_or("")},
                                                   {"title", title},
                                                   {"error", *out.error},
                                                   {"oneshot", is_fire_due_schedules_oneshot(process_args())}});
    }
    return out;
  }
  return FireOutcome{"none_due", std::nullopt, std::nullopt};
}

std::vector<std::string>& process_args() {
  static std::vector<std::string> args;
  return args;
}

std::atomic<bool>& scheduler_started_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void start_automation_scheduler(const std::shared_ptr<AppContext>& app, const SchedulerTimings& t) {
  if (scheduler_started_flag().exchange(true)) {
    log::warn(kRunnerTarget, "start called more than once; ignoring");
    return;
  }
  std::weak_ptr<AppContext> weak = app;
  runtime::run_after(t.continuous_first, [weak, t] {
    auto app = weak.lock();
    if (!app) return;
    log::info(kRunnerTarget, "host automation scheduler started (window not required; tray-only ok)");
    auto out = run_automation_scheduler(app);
    if (out.kind == "error") log_emit(LogLevel::Warn, kRunnerTarget, "tick error", {{"error", out.error.value_or("")}});
    schedule_loop(weak, t.continuous_every);
  });
}

void start_automation_scheduler_oneshot(const std::shared_ptr<AppContext>& app, const SchedulerTimings& t) {
  if (scheduler_started_flag().exchange(true)) {
    log::warn(kRunnerTarget, "start_oneshot: already started");
    return;
  }
  runtime::run_after(t.oneshot_delay, [app, t] {
    auto out = run_automation_scheduler(app);
    log_emit(LogLevel::Info, kRunnerTarget, "oneshot scheduler pass", {{"kind", out.kind}});
    if (app->shell) app->shell->post([shell = app->shell] { shell->request_exit(0); });
  });
}

}  // namespace morvet
