// The prompt task, run as one of the turn tasks, and turn-error reports.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/one_shot.hpp"
#include "core/result.hpp"
#include "core/store_lock.hpp"
#include "core/time_format.hpp"
#include "session_manager/session_core.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// Sends the prompt and settles the turn when the request returns.
// `turn_id` is the turn begun for this prompt: the request id is recorded on the entry only while
// that turn runs. `answered`, when given, is told once the request has returned, before the settling. What
// settle_prompt_outcome returns.
std::optional<std::string> run_prompt_task(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                                           const std::string& session_id, const std::string& turn_id,
                                           const std::string& text, const std::optional<std::string>& agent_session_id,
                                           const std::shared_ptr<AcpClient>& client, OneShot* answered = nullptr);

// Settles the turn of a session once its prompt request has returned (success or failure). Given
// `turn_id` (the turn the prompt was sent for), a later turn of the session is left alone: the reply's
// thread can run after the turn ended through its events and the next turn began. A failure whose agent
// has ended leaves the turn to that end, which closes it once whichever is told first: the process label
// returned is for the caller to hand to the agent's end (events' handle_process_exit) with no lock held.
std::optional<std::string> settle_prompt_outcome(SessionCore& m, const AppHandle& app, const std::string& session_id,
                                                 const std::expected<void, SessionError>& outcome,
                                                 const std::optional<std::string>& turn_id = std::nullopt);

// Journals and emits a failed turn (after the text batched before it) and drops the turn; the caller
// holds the entry's table lock. With `lend`, the answer's last save and the error row are lent to the chat's
// writer as the turn's last save (end_turn_then), for the caller to start once it has let the lock go; the chat
// is held for it (hold_chat_for_turn_end_save).
void emit_turn_error(SessionCore& m, SessionEntry& e, const AppHandle& app, const SessionError& error,
                     std::shared_ptr<LentSave>* lend = nullptr);
// A failed turn's record cleared, with the plan and question requests it left unanswered.
void drop_failed_turn(SessionEntry& e);
// A turn the exit ended: its text so far goes out, its answer as it stood and the row that says the turn was
// cut are saved in one write, and its record is cleared. The caller holds the entry's table lock.
void cut_turn_for_exit(SessionEntry& e, const AppHandle& app);
// The same for every turn in flight, live or in the background, as the quit begins, before any other save of
// their answers: the saves of what the user would miss do not wait for the agents' end. Each answer stays
// open for what its agent still sends before it ends (take_cut_turn_chunk), which is saved with the turn's
// end (close_cut_turn) when that save can end within `tails_within` from now.
void cut_turns_for_exit(SessionCore& m, const AppHandle& app, std::chrono::milliseconds tails_within);
// A chunk the agent sent after the exit cut its turn: appended to the answer, saved with the turn's end.
// The caller holds the entry's table lock.
void take_cut_turn_chunk(SessionEntry& e, bool thought, std::string_view text);
// The end of a turn the exit cut, once its agent has ended: the answer saved with its tail (written only
// when it grew since the cut and a write as long as the cut's still ends in the tails' time; kept when the
// save fails) and the turn's record cleared. The tail only adds to what the cut saved: unsaved, the answer
// stays as the cut saved it. False when the entry has no cut turn open. The caller holds the entry's table
// lock.
bool close_cut_turn(SessionEntry& e, const AppHandle& app);
// Waits, at most `wait`, until every cut turn was closed by its agent's end, then closes those still open.
void close_cut_turns_at_exit(SessionCore& m, const AppHandle& app, std::chrono::milliseconds wait);

// The summary shown for a failed turn ("turn_timeout", "agent_disconnected" or the cleaned message).
std::string turn_error_summary(std::string_view message);
// The message trimmed, cut before the agent's error output, without ANSI escapes.
std::string clean_turn_error_text(std::string_view message);

}  // namespace morvet
