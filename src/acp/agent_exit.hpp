// Every agent process this application started, and their end when the application exits.
#pragma once
#include <chrono>
#include <memory>

namespace morvet {

class AgentProcess;

// Notes a spawned agent (the leader of a process group of its own, with its MCP servers in it), held
// weakly: it is ended at the exit while its connection lives. Once the exit has begun, the agent is killed
// at once instead. A connection without a child is not noted.
void track_agent_process(const std::shared_ptr<AgentProcess>& process);

// True once the exit has begun ending the agents: a turn whose agent goes from then on was cut by the
// exit, not failed by its agent.
bool agents_ending_for_exit();

// The application's exit: every agent's input is closed, then they get `grace` together to end; the
// process groups still running get SIGTERM and, `term_grace` later, SIGKILL.
void end_agent_processes(std::chrono::milliseconds grace, std::chrono::milliseconds term_grace);

}  // namespace morvet
