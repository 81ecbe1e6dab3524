// The exit's order: services and timers, terminals, agents and what they started, turns, then the threads.
#include "shell/app_exit.hpp"

#include "agent_runs/run_child.hpp"

#include "account/aux_home_refresh.hpp"
#include "acp/agent_exit.hpp"
#include "automations/scheduler.hpp"
#include "core/thread_registry.hpp"
#include "mirror/host.hpp"
#include "providers/relay_proxy.hpp"
#include "remote_im/bridge.hpp"
#include "remote_im/state.hpp"
#include "session_manager/manager.hpp"
#include "terminal/pty_host.hpp"

namespace morvet {

void stop_exit_services(AppContext& app) {
  if (app.mirror) stop_mirror_host(*app.mirror);
  relay_proxy_stop();
  // Remote turns run in process groups of their own: without this they would outlive the workbench.
  if (app.remote_im) shutdown_im_bridge_for_exit(*app.remote_im);
}

void end_app_work(AppContext& app) {
  // No scheduled run starts a turn the steps below would end, nor a refresh writes the official home.
  // A scheduled pass or a pre-warm in progress is not waited for here: either may be waiting for an
  // agent's handshake, which ends with the agents below.
  halt_automation_scheduler();
  stop_official_aux_home_refresh();
  // No stall or idle pass parks, kills or marks what the steps below are ending, and no pre-warm starts.
  if (app.sessions) app.sessions->halt_periodic_passes();
  // The terminals are hung up as a closed terminal window is: what the user made immune to it runs on.
  pty_close_all();
  // No agent, nor a server it started, outlives the application.
  end_agent_processes(kAgentExitGrace, kAgentTermGrace);
  // Nor anything they started, a tool in a session of its own included, nor the app's own jobs; what
  // the user started in a terminal or through an opener outlives it, as it does a kill -9.
  end_runs_at_exit(kAgentTermGrace);
  // With the agents gone, a pass that was starting one has failed its handshake and ends.
  stop_automation_scheduler();
  if (app.sessions) app.sessions->stop_periodic_passes();
  // Their turns settle (the last journal writes) before the process ends under them.
  if (app.sessions) app.sessions->wait_for_turn_tasks_at_exit();
  // The threads that wait on what ended above are ending now; the rest are told to stop.
  (void)thread_registry().stop_all(kThreadStopWait);
}

}  // namespace morvet
