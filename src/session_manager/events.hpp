// The live events task: routing each agent event to its session and applying it there.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/events.hpp"
#include "core/json.hpp"
#include "session_manager/agent_stderr.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// "state", "stream", "tool_call", ... (log lines).
std::string_view acp_event_kind_name(const AcpEvent& event);

// Where an event goes.
struct ApplyTarget {
  enum class Kind { Live, Background, None };
  Kind kind = Kind::None;
  std::string session_id;  // the chat the entry routed to belongs to
};
ApplyTarget route_agent_event(SessionCore& m, const std::string& process_label,
                              const std::optional<std::string>& agent_session_id);

// Applies one event of the agent process `process_label`, strictly after the previous one. The live
// session reads the event in place, so that what it holds is freed where the reader gave it out (the
// events task gives its applied batches back).
void apply_agent_event(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& process_label,
                       const std::optional<std::string>& agent_session_id, AcpEvent&& event);

// The agent process exited: parked processes dropped, background sessions wound up, then the live one.

void handle_process_exit(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& process_label);

// Runs the events task of one process until its channel closes.
void run_session_events(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& process_label,
                        AcpEventReceiver& receiver);

}  // namespace morvet
