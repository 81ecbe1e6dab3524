// The stores' half of a chat's delete: its writes closed, the delete noted, its record and its folder
// removed, and at the start the deletes a kill cut finished from their notes.
#pragma once
#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// Removes the chat's record (under the index lock) and, for a single-component id, its folder. From the
// start every write for the chat is refused (stores/session_writes.hpp), so what a turn, a title or a kept
// row writes later never brings the folder or the record back; the writes already let through are waited
// for at most `writes_bound`. Before the record goes, the delete is noted beside the folder, so that a
// start after a kill finishes it (finish_noted_chat_deletes). An index that cannot be written keeps the
// chat as it was. Only the session manager's delete door calls it: the chat's turn is settled there.
Status delete_chat_stores(std::string_view session_id, std::chrono::milliseconds writes_bound);

// The deletes a kill cut, finished from their notes before anything else of the start reads a chat: the
// record goes, then the folder, while it is still the folder the note names; a folder no note names is
// never removed. A delete whose record cannot be written yet keeps its note and its folder for the next
// start. Returns how many were finished.
size_t finish_noted_chat_deletes();

}  // namespace morvet
