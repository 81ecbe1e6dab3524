// Sending a turn, stopping and interjecting: the request-side half of a turn.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "session_manager/host_image_step.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// What begin_turn hands back to send.
struct TurnStart {
  std::string backend;
  std::string session_id;
  std::string prompt_text;
  std::optional<std::string> agent_session_id;
  std::shared_ptr<AcpClient> client;
  std::string streaming_message_id;
  std::string turn_id;
  // The user's row lent to the chat's writer (begin_turn's `lend_user_row`): to be started once the entry's
  // lock is let go, and waited for before the send answers. None when it was saved in the entry's hold.
  std::shared_ptr<LentSave> user_row_save;
  // The turn's word that its prompt is over at the agent, to be told once the prompt's task has ended.
  std::shared_ptr<OneShot> prompt_settled;
};

// Starts a turn on an entry whose table lock the caller holds. With `lend_user_row`, the user's row is saved by
// the chat's writer where it can be (lend_turn_row), else here.
Result<TurnStart> begin_turn(SessionEntry& e, const std::optional<std::string>& requested_session_id,
                             const std::string& text, const std::string& display_text,
                             const std::optional<std::vector<MessageAttachmentStored>>& attachments,
                             bool lend_user_row = false);

// What stopping one entry leaves for the agent-side part of the stop.
struct StopRecord {
  std::optional<uint64_t> ask_user_request_id;
  std::optional<uint64_t> plan_request_id;
  std::optional<uint64_t> permission_request_id;
  std::optional<std::string> agent_session_id;
  std::shared_ptr<AcpClient> client;
  // The row that marks the stop of a running turn, and the save of it and the answer lent to the chat's writer.
  std::optional<ChatMessageStored> marker;
  std::shared_ptr<LentSave> saves;
};
StopRecord stop_entry_turn(SessionCore& m, SessionEntry& e, const AppHandle& app);

struct InterjectionTarget {
  std::string backend;
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> agent_session_id;
  std::shared_ptr<AcpClient> client;
};
Result<InterjectionTarget> check_interjection_turn(const SessionEntry& e);

// Sends the user's message as a new turn of the session (the live one when none is named): the message
// journaled, the host image step run, the prompt task (or the mock reply) started.
Result<SessionSnapshot> send_turn(SessionCore& m, const AppHandle& app, SendRequest request);
// Adds the user's message to the running turn of the session (the plan and question it left open are
// cancelled first).
Result<SessionSnapshot> interject_turn(SessionCore& m, const AppHandle& app, InterjectRequest request);
// Stops the running turn of the session (the live one when none is named): its text so far saved, the
// stop marked, the requests it left pending cancelled and the agent told.
Result<SessionSnapshot> stop_session_turn(SessionCore& m, const AppHandle& app, std::optional<std::string> session_id);

// The agent told that the turn of that stop record ended: the requests it left pending answered
// cancelled, the turn cancelled.
void tell_agent_turn_stopped(const StopRecord& rec);
// What a deleted chat's turn leaves to end: its agent, and the process label it runs under.
struct DeletedTurnAgent {
  std::string session_id;
  StopRecord rec;
  std::string label;
};
// A chat just deleted, in a turn: it leaves its tier without a row written (its journal is gone), the agent
// is told as a stop tells it, and the live state it changed is emitted. Called once the chat's own connects
// and sends are over (session_manager/chat_acts.hpp), so its entry moves, if at all, only from the live slot
// to the background table, which the look follows. An idle chat's entry and process are left as they are:
// none then, as for a chat in no tier.
std::optional<DeletedTurnAgent> take_out_deleted_turn(SessionCore& m, const AppHandle& app,
                                                      const std::string& session_id);
// The deleted turn's agent has the stop's grace to answer its cancelled prompt (while `stop` lets it), then
// its process is let go: ended unless another chat uses it.
void let_deleted_turn_agent_go(SessionCore& m, const DeletedTurnAgent& agent, std::stop_token stop);

// "zh" texts when the locale setting starts with "zh".
bool locale_is_chinese(std::string_view locale);

}  // namespace morvet
