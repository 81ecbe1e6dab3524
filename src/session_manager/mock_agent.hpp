// The mock agent as the session manager runs it: its connect and its reply streamed into the turn.
#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// Ends the connect of a live entry whose agent is the mock, after the mock's connect delay: ready, or
// refused as `connect_mode` asks; no agent process, no agent session.
SessionSnapshot connect_mock_agent(SessionCore& m, const AppHandle& app,
                                   const std::optional<std::string>& connect_mode);

// Starts the mock's reply to the turn `turn_id` of `session_id` (its prompt, its message) on the core's turn tasks:
// each chunk goes to the front-end, then into the entry and the journal as a real agent's chunk does, and the last one
// ends the turn. The reply ends at the next chunk once its turn is no longer the session's (stopped, recycled, the
// session dropped). Nothing is started when the session is gone already; an error when the task could not start.
Status start_mock_reply(SessionCore& m, const AppHandle& app, const std::string& session_id, const std::string& prompt,
                        const std::string& message_id, const std::string& turn_id);

}  // namespace morvet
