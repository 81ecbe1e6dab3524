// Background session events: a turn that runs on while the user looks at another chat.
#pragma once
#include <memory>
#include <string>

#include "acp/events.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// Applies an event of a background session (the session is looked up in the background table).
void apply_background_agent_event(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                                  const std::string& session_id, AcpEvent event);

}  // namespace morvet
