// Deleting a session: its index record and its folder, with every later write for it refused.
#pragma once
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// Removes the session's record (under the index lock) and, for a single-component id, its folder. From
// the start every write for the chat is refused (stores/session_writes.hpp), so what a turn, a title or a
// kept row writes later never brings the folder or the record back; an index that cannot be written
// keeps the chat as it was.
Status delete_session_and_files(std::string_view session_id);

}  // namespace morvet
