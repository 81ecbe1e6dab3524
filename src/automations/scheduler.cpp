// The in-app scheduler: due automations, slot claims (in memory and in the store), failure back-off,
// write-back and events.
#include "automations/scheduler.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "automations/runner.hpp"
#include "automations/schedule.hpp"
#include "automations/store.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "net/runtime.hpp"
#include "platform/event_emitter.hpp"
#include "platform/shell.hpp"
#include "session_manager/app_services.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kRunnerTarget = "automation_runner";

struct SchedulerState {
  std::mutex claimed_mu;
  std::set<std::string> claimed_slots;
  std::mutex tick_mu;
  std::optional<std::string> last_tick_at;
  struct Failure {
    UtcTime retry_after{};
    int failures = 0;
  };
  std::mutex failed_mu;
  std::map<std::string, Failure> failed;
};

SchedulerState& state() {
  static auto* s = new SchedulerState();  // never freed: tasks may still use it at exit
  return *s;
}

// The loop's timer and the one-shot mode's; the exit stops them, and nothing is armed after that.
struct SchedulerTimers {
  std::mutex mu;
  bool stopped = false;
  runtime::Timer loop;
  runtime::Timer oneshot;
};

SchedulerTimers& timers() {
  static auto* t = new SchedulerTimers();  // never freed: a pass may still arm the next at exit
  return *t;
}

// Arms the one-shot mode's next step (from inside its current one too, whose run then ends by itself).
void arm_oneshot(std::chrono::milliseconds delay, std::function<void()> task) {
  auto& t = timers();
  runtime::Timer replaced;  // stopped outside the lock, after it
  std::lock_guard<std::mutex> g(t.mu);
  if (t.stopped) return;
  replaced = std::exchange(t.oneshot, runtime::run_after(delay, std::move(task)));
}

std::string claim_key(const Automation& a) {
  return fmt::format("{}:{}", a.id, a.nextRunAt ? format_rfc3339_utc_offset(*a.nextRunAt) : std::string("none"));
}

bool is_due(const Automation& a, UtcTime now, const std::string& zone) {
  if (a.nextRunAt) return *a.nextRunAt <= now;
  auto slot = next_run_after(a, now - std::chrono::seconds(90), zone);
  if (!slot) return false;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *slot).count();
  return since >= 0 && since < 90;
}

bool backed_off(const std::string& key, UtcTime now) {
  auto& s = state();
  std::lock_guard lock(s.failed_mu);
  auto it = s.failed.find(key);
  return it != s.failed.end() && now < it->second.retry_after;
}

void note_failure(const std::string& key, UtcTime now) {
  auto& s = state();
  std::lock_guard lock(s.failed_mu);
  auto& f = s.failed[key];
  f.failures = std::min(f.failures + 1, 16);
  auto wait = kFailureBackoff * (1LL << (f.failures - 1));
  f.retry_after = now + std::min<std::chrono::seconds>(wait, kFailureBackoffMax);
}

void emit(const std::shared_ptr<AppServices>& app, const char* event, Json payload) {
  if (app && app->events) app->events->emit(event, payload);
}

void log_tick_error(const FireOutcome& out) {
  if (out.kind == "error") log_emit(LogLevel::Warn, kRunnerTarget, "tick error", {{"error", out.error.value_or("")}});
}

void exit_app(const std::shared_ptr<AppServices>& app) {
  if (app->shell) app->shell->post([shell = app->shell] { shell->request_exit(0); });
}

void wait_for_turn(std::shared_ptr<AppServices> app, std::chrono::steady_clock::time_point deadline,
                   std::chrono::milliseconds poll) {
  const bool busy = app->sessions && app->sessions->any_session_busy();
  if (busy && std::chrono::steady_clock::now() < deadline) {
    std::weak_ptr<AppServices> weak = app;
    arm_oneshot(poll, [weak, deadline, poll] {
      if (auto app = weak.lock()) wait_for_turn(app, deadline, poll);
    });
    return;
  }
  if (busy) log::warn(kRunnerTarget, "oneshot turn wait timed out; exiting anyway (soft-fail)");
  exit_app(app);
}

}  // namespace

bool is_fire_due_schedules_oneshot(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--fire-due-schedules") return true;
  }
  const char* v = std::getenv("ZIVO_FIRE_DUE_SCHEDULES");
  if (v == nullptr || !is_valid_utf8(v)) return false;
  auto t = trim_unicode(v);
  return t == "1" || t == "yes" || t == "YES" || t == "true" || t == "TRUE";
}

std::vector<std::string>& process_args() {
  static std::vector<std::string> args;
  return args;
}

FireOutcome run_automation_scheduler(const std::shared_ptr<AppServices>& app, const SchedulerClock& clock) {
  if (app && app->sessions && app->sessions->any_session_busy()) return {"busy", std::nullopt, std::nullopt};
  const UtcTime now = clock.now();
  // Every due automation is looked at: one whose slot is already running here, or whose last run
  // failed a moment ago, does not hold back the ones due after it.
  std::optional<Automation> chosen;
  std::optional<std::string> first_claimed;
  std::string key;
  for (auto& a : load_automations()) {
    if (!a.enabled || !is_due(a, now, clock.zone)) continue;
    key = claim_key(a);
    auto& s = state();
    {
      std::lock_guard lock(s.claimed_mu);
      if (!s.claimed_slots.insert(key).second) {
        if (!first_claimed) first_claimed = a.id;
        continue;
      }
    }
    // Looked at once the slot is ours: a failed run backs off before it lets its claim go, so a run
    // that takes the claim after it sees the back-off (looked at before the claim, it could be stale).
    if (backed_off(key, now)) {
      std::lock_guard lock(s.claimed_mu);
      s.claimed_slots.erase(key);
      continue;
    }
    chosen = std::move(a);
    break;
  }
  if (!chosen && first_claimed) return {"already_claimed", first_claimed, std::nullopt};
  if (!chosen) return {"none_due", std::nullopt, std::nullopt};
  const bool oneshot = is_fire_due_schedules_oneshot(process_args());
  const bool once = ascii_lower(chosen->frequency) == "once";
  // The slot is taken in the store before the prompt goes out: a restart, even after a kill in the
  // middle of the run, never fires the same slot again. The run's record is written just before the claim:
  // a process that dies before the prompt goes out gives the slot back at its next start, so the
  // occurrence is neither lost nor run twice.
  std::optional<std::string> starting_run;
  Result<std::optional<SlotClaim>> stored = claim_automation_slot(
      *chosen, once ? std::nullopt : next_run_after(*chosen, now + std::chrono::seconds(60), clock.zone), once,
      [&](const SlotClaim& claim) -> Status {
        auto run = note_claimed_run(claim);
        if (!run) return fail(run.error());
        starting_run = *run;
        return {};
      });
  if (starting_run && !(stored && *stored)) forget_claimed_run(*starting_run);
  if (stored && !*stored) {
    // Another process took the slot: ours is let go, so the slot can be run here once that one gives it back.
    auto& s = state();
    std::lock_guard lock(s.claimed_mu);
    s.claimed_slots.erase(key);
    return {"already_claimed", chosen->id, std::nullopt};
  }
  Result<std::string> ran = fail("session manager not available");
  if (!stored) {
    ran = fail(fmt::format("claim the slot: {}", stored.error()));
  } else if (app && app->sessions) {
    ran = run_automation_prompt({fmt::format("[Scheduled: {}]\n\n{}", chosen->title, chosen->prompt), chosen->projectId,
                                 chosen->modelId, chosen->effort, chosen->title, starting_run},
                                app->events, *app->sessions);
  }
  if (!ran) {
    // The automation stays due for the next tick.
    if (stored) (void)release_automation_slot(**stored);
    if (starting_run) forget_claimed_run(*starting_run);
    // Back off before the claim goes, so a run looking in between cannot take the same slot again.
    note_failure(key, now);
    {
      auto& s = state();
      std::lock_guard lock(s.claimed_mu);
      s.claimed_slots.erase(key);
    }
    emit(app, "automation://error",
         Json{{"automationId", chosen->id}, {"title", chosen->title}, {"error", ran.error()}, {"oneshot", oneshot}});
    return {"error", chosen->id, ran.error()};
  }
  const UtcTime t = clock.now();
  if (once) {
    // One write: a record switched off but left with a next run could never turn into a daily one.
    (void)finish_once_automation(chosen->id, t);
  } else {
    (void)mark_automation_run(chosen->id, t, next_run_after(*chosen, t + std::chrono::seconds(60), clock.zone));
  }
  log_emit(LogLevel::Info, kRunnerTarget, "automation fired", {{"id", chosen->id}, {"session", *ran}});
  emit(app, "automation://ran",
       Json{{"automationId", chosen->id}, {"title", chosen->title}, {"sessionId", *ran}, {"oneshot", oneshot}});
  return {"fired", chosen->id, std::nullopt};
}

void record_scheduler_tick() {
  auto& s = state();
  std::string now = format_rfc3339_utc_offset(utc_now());
  std::lock_guard lock(s.tick_mu);
  s.last_tick_at = std::move(now);
}

std::optional<std::string> last_scheduler_tick() {
  auto& s = state();
  std::lock_guard lock(s.tick_mu);
  return s.last_tick_at;
}

std::atomic<bool>& scheduler_started_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

Json automation_runner_status() {
  size_t enabled = 0;
  for (const auto& a : load_automations()) enabled += a.enabled ? 1 : 0;
  const bool keep_tray = load_settings().keepTrayForSchedules;
  const auto last = last_scheduler_tick();
  const bool oneshot = is_fire_due_schedules_oneshot(process_args());
  return Json{{"running", scheduler_started_flag().load()},
              {"lastTickAt", json_or_null(last)},
              {"tickIntervalSecs", 30},
              {"windowRequired", false},
              {"processRequired", true},
              {"enabledCount", enabled},
              {"keepTrayForSchedules", keep_tray},
              {"oneshotMode", oneshot},
              {"honesty", oneshot ? "One-shot helper fires at most one due schedule then exits. Not a KeepAlive "
                                    "daemon \u2014 full quit still pauses continuous ticks."
                                  : "Schedules tick only while this app process is alive (main window or tray). "
                                    "There is no separate background daemon. Optional one-shot: "
                                    "--fire-due-schedules fires at most one due task then exits."}};
}

void start_automation_scheduler(const std::shared_ptr<AppServices>& app, const SchedulerTimings& t) {
  if (is_fire_due_schedules_oneshot(process_args())) {
    log::info(kRunnerTarget, "skipping continuous tick loop (oneshot --fire-due-schedules)");
    return;
  }
  if (scheduler_started_flag().exchange(true)) {
    log::warn(kRunnerTarget, "start called more than once; ignoring");
    return;
  }
  if (app && app->sessions) remove_unstarted_scheduled_sessions(app->events, *app->sessions);
  std::weak_ptr<AppServices> weak = app;
  auto first = std::make_shared<bool>(true);  // touched by the loop's runs only, which never overlap
  auto loop = runtime::every(t.continuous_every, t.continuous_first, [weak, first] {
    auto app = weak.lock();
    if (!app) return;
    if (std::exchange(*first, false))
      log::info(kRunnerTarget, "host automation scheduler started (window not required; tray-only ok)");
    auto out = run_automation_scheduler(app);
    record_scheduler_tick();
    log_tick_error(out);
  });
  auto& timer = timers();
  std::lock_guard<std::mutex> g(timer.mu);
  if (!timer.stopped) timer.loop = std::move(loop);
}

void start_automation_scheduler_oneshot(const std::shared_ptr<AppServices>& app, const SchedulerTimings& t) {
  if (scheduler_started_flag().exchange(true)) {
    log::warn(kRunnerTarget, "start_oneshot: already started");
    return;
  }
  if (app && app->sessions) remove_unstarted_scheduled_sessions(app->events, *app->sessions);
  log::info(kRunnerTarget, "oneshot fire-due-schedules starting (no continuous daemon)");
  std::weak_ptr<AppServices> weak = app;
  arm_oneshot(t.oneshot_delay, [weak, t] {
    auto app = weak.lock();
    if (!app) return;
    auto out = run_automation_scheduler(app);
    record_scheduler_tick();
    log_emit(LogLevel::Info, kRunnerTarget, "oneshot fire outcome",
             {{"kind", out.kind}, {"id", out.automation_id.value_or("none")}, {"error", out.error.value_or("none")}});
    if (out.kind != "fired") {
      exit_app(app);
      return;
    }
    wait_for_turn(app, std::chrono::steady_clock::now() + t.oneshot_turn_wait, t.oneshot_poll);
  });
}

void halt_automation_scheduler() {
  auto& t = timers();
  std::lock_guard<std::mutex> g(t.mu);
  t.stopped = true;
  t.loop.cancel();
  t.oneshot.cancel();
}

void stop_automation_scheduler() {
  runtime::Timer loop, oneshot;
  {
    auto& t = timers();
    std::lock_guard<std::mutex> g(t.mu);
    t.stopped = true;
    loop = std::move(t.loop);
    oneshot = std::move(t.oneshot);
  }
  // Each waits for a pass in progress; a one-shot step arms nothing once stopped.
  loop.stop();
  oneshot.stop();
}

}  // namespace morvet
