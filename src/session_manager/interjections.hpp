// Interjections: a user row recorded in the middle of a running turn.
#pragma once
#include <string>

#include "core/result.hpp"
#include "session_manager/session_core.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// Records the interjection row into the turn `turn_id` of the entry (whose table lock the caller
// holds); fails with "interjection turn is no longer active" when that turn is over. The save of the answer so
// far and the row, lent to the chat's writer, for the caller to start once it has let the lock go (none when it
// was made here).
Result<std::shared_ptr<LentSave>> append_interjection(SessionCore& m, SessionEntry& e, const AppHandle& app,
                                                      const ChatMessageStored& row, const std::string& session_id,
                                                      const std::string& turn_id);

}  // namespace morvet
