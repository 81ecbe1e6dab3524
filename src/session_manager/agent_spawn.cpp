// Starting an agent process: the program found, the process spawned, the task that applies its events.
#include "session_manager/agent_spawn.hpp"

#include "agent_env/cli_probe.hpp"
#include "core/ids.hpp"
#include "core/named_thread.hpp"
#include "session_manager/events.hpp"
#include "stores/settings.hpp"

namespace morvet {

std::optional<std::string> resolve_agent_cli_path(const std::optional<std::string>& manual_path) {
  auto resolved = resolve_agent_cli(manual_path);
  if (!resolved.found || !resolved.path) return std::nullopt;
  return resolved.path;
}

SessionError cli_not_found_error() {
  return SessionError{SessionErrorCode::CLI_NOT_FOUND,
                      "Morvet CLI not found. Install morvet-v1 (`npm i -g morvet-v1`; fallbacks: imorvet, morvet) or "
                      "set path in Settings."};
}

std::string label_of_new_process() { return make_uuid_v4(); }

AcpSpawnResult spawn_agent_with_settings(const std::string& cli_path, const std::string& cwd,
                                         const AgentSpawnOptions& options) {
  const AppSettings settings = load_settings();
  return AcpClient::spawn_agent(cli_path, cwd, settings.sessionDataMode, options);
}

void start_events_task(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& label,
                       AcpEventReceiver receiver) {
  std::weak_ptr<SessionCore> weak = m;
  spawn_named_thread("session-events", [weak, app, label, receiver = std::move(receiver)]() mutable {
    if (auto manager = weak.lock()) run_session_events(manager, app, label, receiver);
  });
}

}  // namespace morvet
