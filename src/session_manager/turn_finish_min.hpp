// The end of a deferred turn, the empty-run signal and the permission option choice, in the least form
// the answers and the prompt task need; the live-events code supersedes these bodies.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "message_journal.hpp"
#include "session_manager/session_manager.hpp"

namespace morvet {

// What a finished turn reports for the empty-run signal.
struct TurnFinishInfo {
  std::string session_id;
  std::string message_id;
  bool produced_output = false;
};

// Closes the turn from its deferred completion when nothing holds it back any more. The caller holds
// the lock of the entry's table. None when no deferred completion is recorded, a prompt is still in
// flight, or a permission, plan or question request is pending.
std::optional<TurnFinishInfo> finish_turn_min(SessionEntry& e, const AppHandle& app);

// "session://turn_empty_run" when the finished turn produced neither text nor tool calls.
void emit_turn_empty_run_min(const AppHandle& app, const std::optional<TurnFinishInfo>& info);

}  // namespace morvet

namespace morvet {

// Journals an interjection row into the running turn whose session and turn ids are given; the
// caller holds the entry's table lock. Fails with "interjection turn is no longer active".
Status append_interjection_min(SessionEntry& e, const AppHandle& app, const ChatMessageStored& row,
                               const std::string& session_id, const std::string& turn_id);

}  // namespace morvet

namespace morvet {

// The pending request ids of an entry as {"askUserRpcId","permissionRpcId","planRpcId","sessionId"};
// none when nothing is pending.
std::optional<Json> pending_rpc_ids_payload_min(const SessionEntry& e);

}  // namespace morvet

namespace morvet {

// The events task of one agent process in least form: applies each event to the entry carrying the
// process label (prompt completion ends the turn); returns when the channel closes.
void run_session_events_min(const std::weak_ptr<SessionManager>& m, const AppHandle& app, const std::string& label,
                            AcpEventReceiver& receiver);

}  // namespace morvet
