// Connecting and resuming sessions, and the fork mark a session's next connect reads.
#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"
#include "session_manager/session_core.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

// Marks the session's next connect to fork its agent session (only when it has one), or clears the mark.
Result<SessionMeta> set_fork_agent_session(const std::string& session_id, bool value);

// Connects the session (a new one when none is named) into the live slot: kept when it is live already,
// promoted from the background, unparked, opened on a warm process that fits, or spawned cold within
// the process limit. The caller holds the connect lock (SessionCore::lock_connects).
Result<SessionSnapshot> connect_session(SessionCore& m, const AppHandle& app, std::optional<std::string> project_path,
                                        std::optional<std::string> session_id, std::optional<std::string> connect_mode);

}  // namespace morvet
