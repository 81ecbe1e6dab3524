// The detached prompt task, turn-error reports and the journal writes of a running turn.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/store_lock.hpp"
#include "core/time_format.hpp"
#include "session_manager/manager.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// Sends the prompt and settles the turn when the request returns.
// `turn_id` is the turn begun for this prompt: the request id is recorded on the entry only while
// that turn runs.
void run_prompt_task(const std::shared_ptr<SessionManager>& m, const AppHandle& app, const std::string& session_id,
                     const std::string& turn_id, const std::string& text,
                     const std::optional<std::string>& agent_session_id, const std::shared_ptr<AcpClient>& client);

// Settles the turn of a session once its prompt request has returned (success or failure). Given
// `turn_id` (the turn the prompt was sent for), a later turn of the session is left alone: the reply's
// thread can run after the turn ended through its events and the next turn began.
void settle_prompt_outcome(SessionManager& m, const AppHandle& app, const std::string& session_id,
                           const std::expected<void, SessionError>& outcome,
                           const std::optional<std::string>& turn_id = std::nullopt);

// Journals and emits a failed turn (after the text batched before it) and drops the turn; the caller
// holds the entry's table lock.
void emit_turn_error(SessionEntry& e, const AppHandle& app, const SessionError& error);
// A failed turn's record cleared, with the plan and question requests it left unanswered.
void drop_failed_turn(SessionEntry& e);

// The summary shown for a failed turn ("turn_timeout", "agent_disconnected" or the cleaned message).
std::string turn_error_summary(std::string_view message);
// The message trimmed, cut before the agent's error output, without ANSI escapes.
std::string clean_turn_error_text(std::string_view message);

// Writes the assistant message streamed so far (throttled to one write per persist interval unless
// `final` or `force`); the caller holds the entry's table lock. A failed write is tried again at the
// next one; a failed final write keeps the row in `unsaved_rows`.
void persist_streaming_message(SessionEntry& e, bool final, bool force);

// Saves the kept unsaved rows; true when none is left.
bool save_unsaved_rows(SessionEntry& e);

// At a turn's end: when its answer could not be saved, the session's error (lastError) and the
// turn-error event carry the store's text; the caller holds the entry's table lock.
void report_unsaved_answer(SessionEntry& e, const AppHandle& app);

// Replaces the row with the same id or appends it.
Status upsert_session_message(const std::string& session_id, const ChatMessageStored& row);

// Decides the id of the streamed assistant message.
void ensure_stream_message_id(SessionEntry& e, bool keep_existing, const std::optional<std::string>& agent_message_id);

// Read-modify-write of only the fields this subsystem owns, on the stored index record under the
// store lock; a record that is no longer in the index is left deleted.
Status patch_session_meta(const std::string& session_id, const std::function<void(SessionMeta&)>& edit,
                          const StoreWriteOptions& options = {});

// The current UTC time of journal rows and index records.
UtcTime journal_now();

}  // namespace morvet
