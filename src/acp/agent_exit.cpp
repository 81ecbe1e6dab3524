// The agents' process groups at the application's exit: input closed, one grace for all, then signals.
#include "acp/agent_exit.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "acp/agent_process.hpp"
#include "agent_runs/agent_groups.hpp"
#include "core/descendants.hpp"
#include "core/logging.hpp"
#include "core/process_resets.hpp"

namespace morvet {

namespace {

constexpr const char* kExitTarget = "morvet_gui_lib::acp::exit";
// A write to an agent that stopped reading gives up on its own limit; the exit does not wait for it.
constexpr std::chrono::milliseconds kInputPatience{200};
constexpr std::chrono::milliseconds kExitPoll{20};

struct TrackedAgents {
  std::mutex mu;
  std::vector<std::weak_ptr<AgentProcess>> processes;
  bool exiting = false;
};

TrackedAgents& tracked_agents() {
  static auto* t = [] {
    auto* made = new TrackedAgents();  // never freed: a spawn may still report in while the process ends
    note_process_reset([made] {
      std::lock_guard<std::mutex> g(made->mu);
      made->exiting = false;
    });
    return made;
  }();
  return *t;
}

// True while a process of the group runs. An ended leader is looked at without being reaped (its
// owner reaps it, and a pid reaped behind the owner's back could be reused before the owner signals it),
// and its zombie does not count as running.
bool group_running(pid_t group) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == group) {
    // The leader has ended; the group runs while any other member does.
    return ::kill(-group, 0) == 0 && group_has_living_member(group, group);
  }
  return ::kill(-group, 0) == 0;
}

// Waits until no group runs or `limit` has passed; the groups still running.
std::vector<pid_t> wait_for_groups(std::vector<pid_t> groups, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::erase_if(groups, [](pid_t g) { return !group_running(g); });
    if (groups.empty() || std::chrono::steady_clock::now() >= until) return groups;
    std::this_thread::sleep_for(kExitPoll);
  }
}

void signal_groups(const std::vector<pid_t>& groups, int sig) {
  for (pid_t g : groups) (void)::kill(-g, sig);
}

// SIGTERM to the groups still running after the grace, and SIGKILL to those still running then.
void end_groups(std::vector<pid_t> left, std::chrono::milliseconds term_grace) {
  if (left.empty()) return;
  log::info(kExitTarget, "exit: {} agent process group(s) still running after the grace; SIGTERM", left.size());
  signal_groups(left, SIGTERM);
  left = wait_for_groups(std::move(left), term_grace);
  if (left.empty()) return;
  log::warn(kExitTarget, "exit: {} agent process group(s) still running after SIGTERM; SIGKILL", left.size());
  signal_groups(left, SIGKILL);
}

}  // namespace

void track_agent_process(const std::shared_ptr<AgentProcess>& process) {
  if (!process || !process->child_pid()) return;
  auto& t = tracked_agents();
  bool exiting = false;
  {
    std::lock_guard<std::mutex> g(t.mu);
    exiting = t.exiting;
    if (!exiting) {
      std::erase_if(t.processes, [](const std::weak_ptr<AgentProcess>& w) { return w.expired(); });
      t.processes.push_back(process);
    }
  }
  // Its group is on record since its start (acp/run_child), where the next start finds it should this
  // run be killed before it ends the agent.
  if (exiting) process->kill();
}

bool agents_ending_for_exit() {
  auto& t = tracked_agents();
  std::lock_guard<std::mutex> g(t.mu);
  return t.exiting;
}

void end_agent_processes(std::chrono::milliseconds grace, std::chrono::milliseconds term_grace) {
  std::vector<std::shared_ptr<AgentProcess>> processes;
  {
    auto& t = tracked_agents();
    std::lock_guard<std::mutex> g(t.mu);
    t.exiting = true;
    for (const auto& w : t.processes) {
      if (auto p = w.lock()) processes.push_back(std::move(p));
    }
    t.processes.clear();
  }
  std::vector<pid_t> groups;
  for (const auto& p : processes) {
    if (auto pid = p->child_pid()) groups.push_back(*pid);
    p->close_input(kInputPatience);
  }
  end_groups(wait_for_groups(std::move(groups), grace), term_grace);
  clear_agent_groups();
}

}  // namespace morvet
