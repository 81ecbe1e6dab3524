// The message journal of a session: sessions/<id>/messages.json, its rows, load, save and the cut at a user turn.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/scoped_fd.hpp"
#include "core/store_lock.hpp"
#include "core/time_format.hpp"
#include "stores/message_row.hpp"

namespace morvet {

namespace fs = std::filesystem;

// True when the id can name exactly one folder below sessions/: not empty, not "." or "..", and
// without "/" or NUL.
bool is_valid_session_id(std::string_view session_id);

// <app home>/sessions/<session id>; an error naming the id when it is not one plain path component.
// Computes the path only. Every path built from a session id goes through here.
// The writes below (and every other write under the folder) pass the chat's door first
// (stores/session_writes.hpp): a deleted chat's are refused.
Result<fs::path> session_dir(std::string_view session_id);

// <session dir>/messages.json.
Result<fs::path> messages_path(std::string_view session_id);

// <app home>/sessions, opened (a descriptor of -1 when it cannot be, errno set).
ScopedFd open_sessions_folder();

// The one door to a chat's folder: opened through the sessions folder's descriptor without following a link
// at the chat's name, and judged on the descriptor (a folder of this user's), so that a link or another
// user's folder put at the name is refused (logged) and nothing is written through it. With `make` a missing
// folder is made, as a chat's first save makes it; without, a missing one is a descriptor of -1.
Result<ScopedFd> open_session_dir(std::string_view session_id, bool make);

// A read of a chat's journal (`path`): the chat's folder as its door opens it, through which alone the journal
// is read and a damaged one mended, and the journal's lock taken in it, so that the read sees a save whole or
// not at all (and one a kill cut short is finished first). The folder is -1 where the chat has none or the
// door refuses it (logged): there is no journal to read. No lock where this thread holds it already, nor
// where it stays held past its wait (the read then goes on without it, logged).
struct JournalForRead {
  ScopedFd folder{-1};
  std::optional<StoreLock> lock;
};
JournalForRead open_journal_for_read(std::string_view session_id, const fs::path& path);

// The journal in file order; empty when missing, blank, corrupt (then quarantined) or the id is invalid.
std::vector<ChatMessageStored> load_messages(std::string_view session_id);

// The journal's last rows in file order, enough of them to hold `count` rows `wanted` takes (all of them in a
// short journal): the last rows load_messages gives, read from the file's end where it is as the serialiser
// writes it, else by the whole read.
std::vector<ChatMessageStored> load_last_messages(std::string_view session_id, size_t count,
                                                  const std::function<bool(const ChatMessageStored&)>& wanted);

// Replaces the journal as a whole.
Status save_messages(std::string_view session_id, const std::vector<ChatMessageStored>& messages);

// Locked read-modify-write of one journal: `edit` changes the rows in place and returns false to
// leave the file untouched.
Status update_messages(std::string_view session_id,
                       const std::function<Result<bool>(std::vector<ChatMessageStored>&)>& edit);

// The first row of `id` changed by `edit` (false leaves it as it is) under the journal's lock; whether the journal
// holds a row of the id. Neither the look nor the change reads the journal as rows where this process wrote the row
// last or the file, as the serialiser writes it, holds no row of the id; otherwise the journal is read and written
// whole, as update_messages does. With `added`, a journal that holds no row of the id gets that row (saved as
// upsert_message saves it, with no second look for the id) under the same lock, and the answer is whether the journal
// holds the row now.
Result<bool> edit_message(std::string_view session_id, const std::string& id,
                          const std::function<bool(ChatMessageStored&)>& edit,
                          const ChatMessageStored* added = nullptr);

// Appends `rows` at the journal's end in one write under its lock: in place, without the journal read as rows, where
// the file is as the serialiser writes it and holds none of their ids; otherwise the journal is read and written
// whole with them after its rows.
Status append_messages(std::string_view session_id, const std::vector<ChatMessageStored>& rows);

// Replaces the first row with `row.id`, or appends the row, under the journal's lock, flushed to disk. The file's text
// is kept row by row between calls (for the few journals written last), so while the file is the one last written here
// only the changed row is serialised again and the file is not read back.
Status upsert_message(std::string_view session_id, const ChatMessageStored& row);

// What one write of a growing row (the streaming answer) leaves: naming it in the next write of that
// row says the row's content and thought only grew at their ends since, so only the new ends are
// escaped again. A mark that no longer fits the kept row is ignored and the row is written whole.
struct GrowingRowMark {
  uint64_t write = 0;
  size_t content = 0;
  size_t thought = 0;
};

// upsert_message for a row saved again and again as it grows; the mark to name in its next write. Without
// `sync` (a save while the row still streams) the write is not flushed to disk: a power cut then gives back
// the journal of the last flushed save.
Result<GrowingRowMark> upsert_growing_message(std::string_view session_id, const ChatMessageStored& row,
                                              const std::optional<GrowingRowMark>& since, bool sync = true);

// Rows from the start up to the end of the user turn numbered `prompt_index` (user rows without the
// "interjection" marker count as prompts); "user prompt index out of range: {}" past the last one.
Result<std::vector<ChatMessageStored>> messages_before_user_prompt(const std::vector<ChatMessageStored>& messages,
                                                                   uint32_t prompt_index);

// The journal's pretty file text ("[]" when empty); an error for text that is not UTF-8.
Result<std::string> serialize_messages(const std::vector<ChatMessageStored>& messages);

}  // namespace morvet
