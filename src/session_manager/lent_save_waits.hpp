// The waits, with no table lock held, for a chat's saves lent to its journal writer.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/time_format.hpp"
#include "session_manager/chat_journal_writer.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// Waits, with no table lock held, at most 30 s and never past `until`, for the streaming save the chat's
// entry has lent (an answer's whose write has not begun, with no step behind it, is taken back instead), or with none
// lent for the saves handed to the chat's writer so far (an entry's the chat had before): an act of the chat that saves
// next (its turn's end, a step row, a stop, the exit's cut) then finds them ended and does not wait for them under the
// entry's table lock.
void await_lent_save(SessionCore& m, const std::string& session_id, std::optional<Instant> until = std::nullopt);

// Waits the same way only for a save the chat's entry has lent that outlives its turn (a stop's last rows), or with
// none for what the chat's writer holds: a new turn's first row then does not wait for it under the entry's table
// lock.
void await_ended_turn_save(SessionCore& m, const std::string& session_id);

// What await_ended_turn_save waits for, taken under the entry's lock and waited for with none held (and with no
// hold on the core): the save the chat's entry has lent past its turn, or with none the last command handed to the
// chat's writer so far.
struct EndedTurnSaves {
  std::shared_ptr<LentSave> lent;
  std::shared_ptr<JournalTicket> handed;
};
EndedTurnSaves ended_turn_saves(SessionCore& m, const std::string& session_id);

// Waits for them, never past `until`; whether they have ended.
bool await_ended_turn_saves(const EndedTurnSaves& saves, Instant until);

// Before a message's end: the same wait, then for the steps that waited behind that save and the saves the chat's
// writer lends after them, within the same bound, so that the end's save is lent to the writer behind them and not
// made under the entry's table lock after them.
void await_saves_before_message_end(SessionCore& m, const std::string& session_id);

// The same for an entry taken out of the tables to save after a move (its turn's saver), which no lock guards:
// its lent save waited for at most 30 s and taken back; on the chat's own writer, one not begun is made here.
void await_own_lent_save(SessionEntry& e);

// Waits, with no table lock held, at most 30 s and never past `until`, for the end of a save lent to the chat's
// writer (or its taking back by an act of the chat that saves it first); whether it ended.
bool await_lent_row(const std::shared_ptr<LentSave>& save, std::optional<Instant> until = std::nullopt);

}  // namespace morvet
