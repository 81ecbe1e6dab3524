// Deleting a chat, the one door every delete passes: the stores' half (its record and folder, every later
// write refused) and its own turn settled; and the deletes a kill cut, finished at the start.
#pragma once
#include <string>

#include "core/result.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// Deletes the chat's record and folder (stores/chat_delete.hpp), then settles what it has under way: its own
// connect or send is waited for (never another chat's), and a turn it is in is cancelled and its agent let
// go (session_manager/turn.hpp). Answers within one bound, shared by the chat's writes under way and its
// settling; what still runs for the chat then ends on its own, writing nothing. An index that cannot be
// written fails the delete and keeps the chat as it was.
Status delete_chat(SessionCore& m, const AppHandle& app, const std::string& session_id);

// At the start, before any chat is read: the deletes a kill cut are finished from their notes.
void finish_cut_chat_deletes();

}  // namespace morvet
