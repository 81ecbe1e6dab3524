// The interjection journal: the assistant text so far, the user's row, and a new assistant message after it.
#include "session_manager/interjections.hpp"

#include "core/ids.hpp"
#include "core/logging.hpp"
#include "session_manager/turn_journal.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {
constexpr const char* kInterjectionsTarget = "morvet_gui_lib::session_manager::stream";
}

Status append_interjection(SessionEntry& e, const AppHandle& app, const ChatMessageStored& row,
                           const std::string& session_id, const std::string& turn_id) {
  const bool running =
      e.turn.prompt_in_flight || e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission;
  if (e.session_id != session_id || !e.turn.turn_id || *e.turn.turn_id != turn_id || !running) {
    return fail("interjection turn is no longer active");
  }
  // The answer so far ends here (its texts are let go below): saved as a message's end is, so one the
  // journal does not take is kept, and the user's row is kept after it; the turn's end reports them.
  persist_streaming_message(e, true, false);
  if (!save_turn_row(e, row)) {
    log::error(kInterjectionsTarget, "interjection journal append failed: {}",
               e.pending_save_error.value_or("an earlier save failed"));
  }
  e.meta.updatedAt = row.createdAt;
  if (auto st = upsert_session_meta(e.meta); !st) log::warn(kInterjectionsTarget, "interjection meta update failed: {}", st.error());
  e.turn.streaming_message_id = make_uuid_v4();
  e.turn.message_break_pending = true;
  e.turn.phase_break_pending = false;
  release_turn_texts(e);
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
  return {};
}

}  // namespace morvet
