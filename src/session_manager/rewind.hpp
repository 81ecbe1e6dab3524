// Rewind: cut a session's journal back to an earlier prompt, asking the live agent to forget the same turns.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// {"snapshot","agentOk","agentError","localOk","keptCount"}.
Result<Json> rewind_to_prompt_index(SessionCore& m, const AppHandle& app, uint32_t target_prompt_index,
                                    bool restore_files, const std::optional<std::string>& session_id);

// Removes the live session's last user row and everything after it; answers the live snapshot.
Result<SessionSnapshot> rewind_drop_last_user_turn(SessionCore& m, const AppHandle& app,
                                                   const std::optional<std::string>& session_id);

}  // namespace morvet
