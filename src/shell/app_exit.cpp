// The exit's order under one deadline: the turns' saves, the services and the agents' end at once, then the
// scheduled run and pre-warm, the turns' settle, the rows kept unsaved, then the threads.
#include "shell/app_exit.hpp"

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/aux_home_refresh.hpp"
#include "acp/agent_exit.hpp"
#include "agent_runs/run_child.hpp"
#include "automations/scheduler.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/thread_registry.hpp"
#include "mirror/host.hpp"
#include "providers/relay_proxy.hpp"
#include "remote_im/bridge.hpp"
#include "remote_im/state.hpp"
#include "session_manager/manager.hpp"
#include "terminal/pty_host.hpp"

namespace morvet {

namespace {

constexpr const char* kExitTarget = "morvet_gui_lib::shell::exit";
using ExitClock = std::chrono::steady_clock;
// The part of the deadline the cut turns' tails leave to the steps after them.
constexpr std::chrono::seconds kCutTurnsReserve{2};

// One step of the exit running on its own thread, waited for until the deadline.
struct ExitStep {
  std::string what;
  std::future<void> done;
};

struct ExitRun {
  std::mutex mu;
  std::optional<ExitClock::time_point> deadline;
  std::vector<ExitStep> steps;
  bool work_ending = false;  // the turns' cut and the agents' end have begun
};

ExitRun& exit_run() {
  static auto* run = new ExitRun();  // never freed: a step let go may still end while the process does
  return *run;
}

ExitClock::time_point exit_deadline() {
  ExitRun& run = exit_run();
  std::lock_guard<std::mutex> g(run.mu);
  return run.deadline.value_or(ExitClock::now() + kExitDeadline);
}

void start_step(std::string what, std::function<void()> job) {
  std::future<void> done = spawn_for_result("exit-step", std::move(job));
  ExitRun& run = exit_run();
  std::lock_guard<std::mutex> g(run.mu);
  run.steps.push_back({std::move(what), std::move(done)});
}

// Waits for the steps begun so far until the deadline; those still running are let go, each named.
void wait_for_steps() {
  std::vector<ExitStep> steps;
  {
    ExitRun& run = exit_run();
    std::lock_guard<std::mutex> g(run.mu);
    steps = std::exchange(run.steps, {});
  }
  const auto deadline = exit_deadline();
  for (auto& step : steps) {
    if (step.done.wait_until(deadline) != std::future_status::ready)
      log::warn(kExitTarget, "exit: the deadline cut {}", step.what);
  }
}

// `job` as a step of its own, waited for at once until the deadline.
void run_step(std::string what, std::function<void()> job) {
  start_step(std::move(what), std::move(job));
  wait_for_steps();
}

// No agent, nor a server it started, nor anything they started (a tool in a session of its own included),
// nor the app's own jobs outlive the application; what the user started in a terminal or through an
// opener outlives it, as it does a kill -9. Every runner child of ours ends here.
void end_our_children() {
  end_agent_processes(kAgentExitGrace, kAgentTermGrace);
  end_runs_at_exit(kAgentTermGrace);
}

}  // namespace

std::chrono::milliseconds exit_time_left(std::chrono::milliseconds floor) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exit_deadline() - ExitClock::now());
  return std::max(left, floor);
}

void stop_exit_services(AppContext& app) {
  {
    ExitRun& run = exit_run();
    std::lock_guard<std::mutex> g(run.mu);
    run.deadline = ExitClock::now() + kExitDeadline;
    run.steps.clear();
    run.work_ending = false;
  }
  auto mirror = app.mirror;
  auto remote_im = app.remote_im;
  // The chat bridge's watchdog is gone before the quit goes on, so no pass of it starts the bridge again
  // while the stop below runs on its own thread.
  if (remote_im) halt_im_bridge_restarts(*remote_im);
  start_step("the mirror's, the relay's and the chat bridge's stop", [mirror, remote_im] {
    if (mirror) stop_mirror_host(*mirror);
    relay_proxy_stop();
    // Remote turns run in process groups of their own: without this they would outlive the workbench.
    if (remote_im) shutdown_im_bridge_for_exit(*remote_im);
  });
}

void start_ending_app_work(AppContext& app) {
  {
    ExitRun& run = exit_run();
    std::lock_guard<std::mutex> g(run.mu);
    if (run.work_ending) return;
    run.work_ending = true;
    // Without a quit just before (a services' stop long ago, as a test's), the deadline counts from here.
    if (!run.deadline || *run.deadline < ExitClock::now()) run.deadline = ExitClock::now() + kExitDeadline;
  }
  // No scheduled run starts a turn the steps below would end, nor a refresh writes the official home, nor a
  // stall or idle pass parks, kills or marks what is being ended, nor a pre-warm starts. A pass or pre-warm
  // in progress is not waited for here: either may be waiting for an agent's handshake, which ends with the
  // agents.
  halt_automation_scheduler();
  stop_official_aux_home_refresh();
  if (app.sessions) app.sessions->halt_periodic_passes();
  // What the user would miss first: the turns in flight are cut and saved without waiting for their agents.
  if (auto sessions = app.sessions) {
    auto events = app.events;
    start_step("the turns' closing saves", [sessions, events] {
      // What their agents still send until they end (the step beside) is appended and saved with each
      // turn's end, within the deadline less the share the steps after them keep.
      sessions->cut_turns_for_exit(events, exit_time_left(kCutTurnsReserve) - kCutTurnsReserve);
      sessions->close_cut_turns_at_exit(events, exit_time_left(kCutTurnsReserve) - kCutTurnsReserve);
    });
  }
  // The terminals are hung up as a closed terminal window is: what the user made immune to it runs on.
  start_step("the agents' end", [] {
    pty_close_all();
    end_our_children();
  });
}

void end_app_work(AppContext& app) {
  start_ending_app_work(app);
  wait_for_steps();
  // With the agents gone, a pass that was starting one has failed its handshake and ends.
  auto sessions = app.sessions;
  run_step("the scheduled run and the pre-warm", [sessions] {
    stop_automation_scheduler();
    if (sessions) sessions->stop_periodic_passes();
  });
  if (sessions) {
    // Their turns settle (the last journal writes) before the process ends under them.
    sessions->wait_for_turn_tasks_at_exit(exit_time_left());
    // What a failed save left kept, in every chat, gets its last chance; what the disk still refuses is named.
    auto events = app.events;
    run_step("the saving of rows kept unsaved", [sessions, events] {
      for (const auto& kept : sessions->save_kept_unsaved(events))
        log::warn(kExitTarget, "exit: chat {} keeps {} row(s){} that could not be saved: {}", kept.session_id,
                  kept.rows, kept.settings ? " and a live setting" : "", kept.error);
    });
  }
  // The threads that wait on what ended above are ending now; the rest are told to stop, within what is
  // left of the deadline.
  const auto thread_wait = std::min<std::chrono::milliseconds>(kThreadStopWait, exit_time_left());
  (void)thread_registry().stop_all(thread_wait);
}

}  // namespace morvet
