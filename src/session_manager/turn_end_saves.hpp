// A turn's and a message's last saves, lent to the chat's writer as saves that outlive what they end.
#pragma once
#include <memory>
#include <optional>

#include "core/time_format.hpp"
#include "session_manager/session_core.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// A turn's last saves, then the turn reset. With `row` (the row that ends it: the marker of a stop, a failed turn's
// error row), the answer as it streamed so far is saved final and the row after it, lent to the chat's writer as
// one save that outlives the turn: every next save of the chat waits for it first, and what it could not save is
// kept and told once it has ended. It is handed back, to start once the caller has let the
// entry's table lock go (start_lent_save) and to wait for (await_lent_row). Past an act's wait for a save of the
// turn still writing, the steps waiting behind that save are handed to the writer after it first, each as a save of
// its own that tells what it could not save, as end_turn_behind_writer hands them. Otherwise, while a save is still
// lent or a step waits, or the quit's cut has begun, both are saved here after them, and none is handed back; what
// could not be saved is kept either way, in order. Without a row the turn is only reset. The caller holds the
// entry's table lock.
std::shared_ptr<LentSave> end_turn_then(SessionCore& m, const AppHandle& app, SessionEntry& e,
                                        const std::optional<ChatMessageStored>& row);

// The same for a message the turn ends while it runs on (an interjection's): the answer so far saved final and
// `row` after it, lent as one save, and the answer's texts and marks let go. The caller holds the entry's table
// lock.
std::shared_ptr<LentSave> end_message_then(SessionCore& m, const AppHandle& app, SessionEntry& e,
                                           const ChatMessageStored& row);

// The turn's end while the chat's writer still runs a save of the turn (of its answer, or a step) that an act's wait
// ran out on, or one it has begun since (a step's, or one with steps behind it): the steps waiting behind that save,
// each as a save of its own (the rows the chat keeps going with the first), then the answer whole, lent as one final
// save, all outliving the turn and handed to the writer behind that one, and the turn reset. So too for steps waiting
// with no save lent (one lent and not begun is taken back first, its step first in line): they go to the writer, in
// order, and the answer whole after them; and for an answer's save the writer has begun with nothing behind it (a
// gate's answer, or the stall watch, closes the turn with no wait before it): the answer whole goes behind it. Nothing
// is waited for or written under the entry's lock: the chat's next save waits for the last one first, and what each
// could not save is kept and told once it has ended. False when no save is writing and no step waits (an answer's save
// lent and not begun is then taken back, as the caller's own save would take it back) or the quit's cut has begun. The
// caller holds the entry's table lock.
bool end_turn_behind_writer(SessionCore& m, const AppHandle& app, SessionEntry& e);

// The turn's end in a chat that keeps rows a save could not write, with no save lent and no step waiting: the answer's
// last save is kept after them as the answer stands (its texts moved into that row), not written. Written here, under
// the entry's lock, after them, it would meet the disk that refused them (a journal's lock held elsewhere holds each
// write its 3 s) and hold every other chat's look at the tables as long; the chat's next save writes them all in
// order on its writer, or the kept rows' pass does. False, nothing done, when the chat keeps no row, a save is lent,
// a step waits or the quit's cut has begun. The caller holds the entry's table lock, tells what is kept and resets the
// turn next.
bool keep_turn_end_behind_kept_rows(SessionEntry& e);

// A turn's last save (end_turn_then) started and waited for, with no table lock held, never past `until`; then,
// once the entry has taken back what it left, what it could not save is told (report_unsaved_answer) unless a
// next turn has begun. False when the save still runs at `until`: it goes on in the chat's writer, and what it
// cannot save is the chat's kept rows (hold_chat_for_turn_end_save).
bool run_turn_end_save(SessionCore& m, const AppHandle& app, const std::shared_ptr<LentSave>& save,
                       std::optional<Instant> until = std::nullopt);

}  // namespace morvet
