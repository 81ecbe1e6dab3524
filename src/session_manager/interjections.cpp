// The interjection journal: the assistant text so far, the user's row, and a new assistant message after it.
#include "session_manager/interjections.hpp"

#include "core/ids.hpp"
#include "session_manager/turn_end_saves.hpp"
#include "session_manager/turn_journal.hpp"

namespace morvet {

Result<std::shared_ptr<LentSave>> append_interjection(SessionCore& m, SessionEntry& e, const AppHandle& app,
                                                      const ChatMessageStored& row, const std::string& session_id,
                                                      const std::string& turn_id) {
  const bool running =
      e.turn.prompt_in_flight || e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission;
  if (e.session_id != session_id || !e.turn.turn_id || *e.turn.turn_id != turn_id || !running) {
    return fail("interjection turn is no longer active");
  }
  // The answer so far ends here: its final save and the user's row after it are written by the chat's writer,
  // so that on a slow disk the entry's lock holds no other chat's look at the tables. What the journal does not
  // take is kept, in that order; the turn's end reports it.
  std::shared_ptr<LentSave> save = end_message_then(m, app, e, row);
  e.meta.updatedAt = row.createdAt;
  e.turn.streaming_message_id = make_uuid_v4();
  e.turn.message_break_pending = true;
  e.turn.phase_break_pending = false;
  e.turn.attachments.clear();
  e.turn.last_persisted.reset();
  Json message = Json::object();
  message["id"] = row.id;
  message["role"] = row.role;
  message["content"] = row.content;
  message["thought"] = row.thought ? Json(*row.thought) : Json(nullptr);
  message["createdAt"] = Json(row).at("createdAt");
  message["isError"] = row.isError;
  if (row.attachments) message["attachments"] = *row.attachments;
  if (row.marker) message["marker"] = *row.marker;
  emit_event(app, "session://interjection", Json{{"message", message}, {"sessionId", e.session_id}});
  return save;
}

}  // namespace morvet
