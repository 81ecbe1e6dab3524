// The fork mark a session's next connect reads.
#pragma once
#include <string>

#include "core/result.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

// Marks the session's next connect to fork its agent session (only when it has one), or clears the mark.
Result<SessionMeta> set_fork_agent_session(const std::string& session_id, bool value);

}  // namespace morvet
