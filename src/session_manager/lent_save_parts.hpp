// The parts a chat's lent saves are made of, shared by the units that lend them and wait for them (turn_journal,
// turn_end_saves, lent_save_waits).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session_manager/lent_save.hpp"
#include "session_manager/types.hpp"

namespace morvet {

// How long an act of the chat waits, with no lock held, for the streaming save lent before it (one write, held
// by a slow disk at most this long before the act goes on).
inline constexpr std::chrono::seconds kLentSaveWait{30};

// A row saved as it stands under its id: the store replaces its copy or appends it.
StepWrite whole_row_step(const ChatMessageStored& row);

// `copy`, an older copy of the step's row, as the step changes it: a whole row takes its place as it stands, any
// other takes the step's edit (one that leaves it as it is keeps it so).
void apply_step_to_copy(const StepWrite& step, ChatMessageStored& copy);

// Whether the turn has streamed an answer, a thought or an attachment.
bool answer_streamed(const SessionEntry& e);

// The streamed answer as its row. The texts are lent to the row for the write and taken back
// (take_back_answer_texts): a long answer is not copied per save.
ChatMessageStored lend_answer_row(SessionEntry& e);

// The streamed answer's shape as it stands, which its final save records so that the same answer is not written
// final again; the streamed message gets its id first when it has none.
FinalSaveShape answer_shape(SessionEntry& e);

// A save of the entry's chat to lend to its writer, with a copy of the rows the entry keeps unsaved: the writer
// saves them first, and the save's own rows only once they are all in. On a slow disk their writes under the
// entry's lock would hold every other chat's look at the tables.
std::shared_ptr<LentSave> new_lent_save(const SessionEntry& e);

// Whether the chat's writer holds `save` past the entry's reach: begun, or of texts the entry has let go (never taken
// back) and on the writer's queue. A save of texts let go that its act has yet to hand over is not: what is handed
// over before it would run first. The caller holds `save.mu`.
bool writer_holds(const LentSave& save);

// Whether the entry's lent save is a turn's end's, of texts the entry has let go, yet to end, with no step waiting
// behind it: the chat's writer holds it, or its act hands it over (every lender of such a save does), so past the turn
// it is the entry's as that end left it (the chat's next save waits for it first), and nothing of it is the entry's
// to take back or to write again. The caller holds the entry's table lock.
bool turn_end_save_with_writer(const SessionEntry& e);

// Whether the entry's lent save is one the chat's writer runs that an act's wait, with no lock held, has outwaited:
// begun (or, of texts the entry has let go, queued behind another), not ended. One that ends within such a wait is
// waited for as before. The caller holds the entry's table lock.
bool lent_save_outwaited(const SessionEntry& e);

// What a lent save's end tells its owner: the rows it could not save that no entry took back (its entry parked or
// let go meanwhile), the store's text, and whether a save of the chat after it is the entry's to look at
// (mark_followed), which then tells what the entry keeps.
using LentSaveEnd = std::function<void(std::vector<ChatMessageStored>, std::string, bool followed)>;

// `then` is told, on the writer's thread with no table lock held, once `save` has ended and its entry has had
// its look. Set before the save is started.
void when_lent_save_ends(const std::shared_ptr<LentSave>& save, LentSaveEnd then);

}  // namespace morvet
