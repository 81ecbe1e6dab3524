// Starting an agent process for the session manager: the program found, the process spawned with the
// settings' data mode, and the task that applies its events.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "acp/client.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// The agent program found for the manual path setting, if any.
std::optional<std::string> resolve_agent_cli_path(const std::optional<std::string>& manual_path);
SessionError cli_not_found_error();

// Starts an agent process with the current settings' data mode.
AcpSpawnResult spawn_agent_with_settings(const std::string& cli_path, const std::string& cwd,
                                         const AgentSpawnOptions& options);
// A new process's label.
std::string label_of_new_process();
// One task per agent process applying its events in order; ends when the channel closes.
void start_events_task(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& label,
                       AcpEventReceiver receiver);

}  // namespace morvet
