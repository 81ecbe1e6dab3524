// The journal and index writes of a running turn.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/store_lock.hpp"
#include "core/time_format.hpp"
#include "session_manager/session_core.hpp"
#include "session_manager/turn_index_record.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// Writes the assistant message streamed so far (throttled to one write per persist interval unless
// `final` or `force`), after the streaming save lent before it; the caller holds the entry's table lock. A failed write
// is tried again at the next one; a failed final write keeps the row in `unsaved_rows`.
void persist_streaming_message(SessionEntry& e, bool final, bool force);

// A streaming save due now, lent to the chat's journal writer: the answer's texts move into it and the
// chunks that come in meanwhile stay in the turn, beside it, until the entry takes the texts back. Every save
// lent to the writer carries the rows the entry keeps unsaved, which the writer saves first and the save's own
// only once they are in. None when no save is due or one is lent already. The caller holds the entry's table
// lock and hands the save to run_lent_save once it has let the lock go.
std::shared_ptr<LentSave> lend_streaming_save(SessionEntry& e, bool force);

// The final save of a message at its end, lent to the chat's writer as a streaming save is (written and flushed
// to disk there), the rows kept unsaved first, in place of a save lent and not begun, which is taken back; made here
// instead when it cannot be the chat's next write. None when nothing is to be saved (nothing lent or waiting is then
// waited for) or the save was made here. The caller holds the entry's table lock and hands the save to run_lent_save
// once it has let the lock go.
std::shared_ptr<LentSave> lend_message_end_save(SessionEntry& e);

// The lent save's write and the index record's time, on the writer's thread, with no table lock held.
void run_lent_save(LentSave& save);

// The next step once `ended`, the entry's lent save, has run: the chunks that came in while it wrote are
// saved by the next save, lent here at once when one is due (returned), else after the returned wait in
// `later`. Nothing when the entry no longer holds `ended` (another act took it back and saves on from it)
// or nothing came in meanwhile. The caller holds the entry's table lock.
std::shared_ptr<LentSave> lend_after_lent_save(SessionEntry& e, const LentSave& ended,
                                               std::optional<std::chrono::milliseconds>& later);
// The chat a lent save writes.
const std::string& lent_save_chat(const LentSave& save);

// Takes back the texts of the entry's lent save once it has ended, the chunks kept beside it after them;
// nothing while it still runs. The caller holds the entry's table lock.
void take_back_lent_save(SessionEntry& e);

// Takes back the entry's lent save, so that the next save of the chat starts from what that one wrote: one not
// begun is taken back at once and never written; one writing is waited for at most a little past the
// journal lock's own wait, then its texts are taken back as a copy and the next save writes the row whole.
// Every save of turn_journal does this first; an act that can wait with no lock held does so before
// (await_lent_save), so this finds the save ended.
void settle_lent_save(SessionEntry& e);
// The same for a caller that lends its own save to the chat's writer next (a turn's or a message's last save, never
// once the quit's cut has begun, when saves are made in place): an answer's save the writer has begun is left to it,
// since the writer runs the next save after it, and that save writes the answer whole; nothing is waited for under
// the entry's lock. The caller holds that lock.
void settle_lent_save_for_writer(SessionEntry& e);

// Takes back the entry's lent save when its write has not begun: whole, never written; true when it was. The mark
// of the save before it stays, as that is still what the journal holds. A save of texts let go is never taken back.
// For the chat's saves and the waits for them (lent_save_waits) alone; the caller holds the entry's table lock and
// the entry has a save lent.
bool withdraw_unbegun(SessionEntry& e);

// The first step waiting, lent to the chat's writer, or before a step marked to follow the answer the answer's
// streaming save, which the step follows; saved here instead (with those after it) once the quit's cut has begun.
// None when one is lent already. The caller holds the entry's table lock.
std::shared_ptr<LentSave> lend_waiting_step(SessionEntry& e);

// Saves the kept unsaved rows; true when none is left.
bool save_unsaved_rows(SessionEntry& e);

// Saves a row of the entry's turn (the user's message, a marker, an error row) after the rows kept
// unsaved; one that cannot be saved is logged and kept after them, in order, and reported at the turn's
// end (report_unsaved_answer). True when it is saved. The caller holds the entry's table lock.
bool save_turn_row(SessionEntry& e, const ChatMessageStored& row);

// Hands a lent save to the chat's journal writer (chat_journal_writer), behind the chat's saves handed over
// before; the save it leaves due (what came in while it wrote) is handed over after it. One handed over already
// (by a turn's end that went behind it) is left as it is. The caller holds no table lock.
void start_lent_save(SessionCore& m, std::shared_ptr<LentSave> save);

// `save`, let go by its entry, is followed on the chat's writer by a save handed over after it that is the entry's
// to look at: only that one's follow-up looks at the entry. Set before that save is handed over; `next`, that save
// (none where there is none), takes what `save` could not write, to write it before its own. The caller holds the
// entry's table lock.
void mark_followed(LentSave& save, std::shared_ptr<LentSave> next);

// Where a lent save stands once a caller under the entry's table lock has tried to hand it to the chat's writer.
enum class HandOver {
  Queued,    // on the writer's queue (now, or before)
  Underway,  // its act hands it over itself (or has run it), or it has begun
  Refused,   // no thread could start the chat's writer: nothing handed over
};

// `save` put on the chat's writer's queue unless it is there or on its way: a save of rows let go that its act lent
// and has yet to hand over is handed over by a turn's end that must go behind it. Never waits for room: a full queue
// takes it into its last place (submit_joining_last_place), and it is never handed over twice. For a turn's end,
// which hands over the saves its turn holds; the caller holds the entry's table lock.
HandOver queue_lent_save_under_lock(SessionCore& m, const std::shared_ptr<LentSave>& save);

// The same under the entry's table lock, for a save lent while the chat's writer runs `behind`, a save of the chat
// (none: one that has ended). False, with nothing handed over, when no thread could start the chat's writer: `behind`
// has then been waited for as a save under the entry's lock waits for one, and the caller makes the save itself.
bool start_lent_save_under_lock(SessionCore& m, const std::shared_ptr<LentSave>& save,
                                const std::shared_ptr<LentSave>& behind);

// Whether the entry's lent save is still under way. The caller holds the entry's table lock.
bool lent_save_writing(const SessionEntry& e);

// Whether the entry's lent save, not yet taken back, saves the rows the entry keeps first (a new row lent with
// them). The caller holds the entry's table lock.
bool lent_save_takes_kept_rows(const SessionEntry& e);

// The exit's cut of a turn: after the rows kept unsaved, the answer as it streamed so far and `end`, the row
// that says the turn was cut, saved in one write, so that a slow disk spends a single write's time on what
// the user would miss first. What cannot be saved is kept in that order. True when saved. The caller holds
// the entry's table lock.
bool save_cut_turn(SessionEntry& e, const ChatMessageStored& end);

// Saves a step row of the entry's turn (a tool call's or the image step's) under its id: a row already
// journaled or kept unsaved under that id is changed in place by the step's edit, a new one is saved as
// save_turn_row saves it. With `lend`, while the turn runs, the step is saved by the chat's writer in the
// turn's order (a save to start is lent there, for the caller to start with start_lent_save once it has let
// the lock go); otherwise here. A row left unsaved is reported by the turn's end, or now when the turn has
// ended already. The caller holds the entry's table lock.
void save_step_row(SessionEntry& e, const AppHandle& app, StepWrite step, std::shared_ptr<LentSave>* lend = nullptr);

// Lends the save of a new row of the entry's running turn (the user's message at its send) to the chat's writer
// when nothing of the chat is being written or waiting (the rows kept unsaved go with it, as with every lent save): the
// save to start once the caller has let the entry's table lock go (start_lent_save), and to wait for (await_lent_row).
// Otherwise the row is saved here as save_turn_row saves it, and none is handed back. The caller holds the entry's
// table lock.
std::shared_ptr<LentSave> lend_turn_row(SessionEntry& e, const ChatMessageStored& row);

}  // namespace morvet
