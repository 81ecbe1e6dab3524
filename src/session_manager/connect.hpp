// Connecting and resuming sessions (the fork mark their connect reads: session_manager/fork_mark.hpp).
#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"
#include "session_manager/fork_mark.hpp"
#include "session_manager/session_core.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

// Connects the session (a new one when none is named) into the live slot: kept when it is live already,
// promoted from the background, unparked, opened on a warm process that fits, or spawned cold within
// the process limit. The caller holds the connect lock (SessionCore::connect_lock) through `connect_hold`,
// which the connect lets go across its waits on the agent and holds again when it answers.
Result<SessionSnapshot> connect_session(SessionCore& m, const AppHandle& app, std::optional<std::string> project_path,
                                        std::optional<std::string> session_id, std::optional<std::string> connect_mode,
                                        ConnectHold& connect_hold);

}  // namespace morvet
