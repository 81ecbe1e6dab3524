// The door of every write for one chat (the files under its folder, its record put back into the index):
// once the chat is deleted it refuses them, so a turn, a kept row or a title that comes late writes nothing.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// A write for one chat let through the door; the chat's delete waits until it has ended.
class SessionWrite {
 public:
  // Lets a write for the chat through; "chat deleted: <id>" once the chat was deleted in this process.
  static Result<SessionWrite> admit(std::string_view session_id);
  SessionWrite(SessionWrite&& o) noexcept;
  SessionWrite& operator=(SessionWrite&&) = delete;
  SessionWrite(const SessionWrite&) = delete;
  SessionWrite& operator=(const SessionWrite&) = delete;
  ~SessionWrite();

 private:
  explicit SessionWrite(std::string session_id);
  std::string session_id_;
};

// From now on every write for the chat is refused. Returns once the writes let through before have ended,
// at most `bound` (then the log names the chat and how many still run); false when the chat's writes were
// already closed (a second delete), which then leaves them closed.
bool close_session_writes(std::string_view session_id, std::chrono::milliseconds bound);
// The chat's delete did not go through: its writes are let through again.
void reopen_session_writes(std::string_view session_id);
// The chat's delete went through (its record or its folder is gone): what it kept may be dropped.
void confirm_session_deleted(std::string_view session_id);
// Whether the chat's delete went through in this process: what it kept is never written. A delete still
// under way (its writes refused, its record not yet gone) answers false, so nothing is dropped for a
// delete the index then refuses.
bool chat_deleted(std::string_view session_id);
// Whether the chat's writes are closed: from the start of its delete, and for good once it went through.
bool chat_delete_begun(std::string_view session_id);

}  // namespace morvet
