// The rows chats keep unsaved after a failed save: handed from an entry to its chat and taken back, and
// the pass that saves them again with its scheduler.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "session_manager/chat_journal_writer.hpp"
#include "session_manager/manager_types.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// An entry leaves the tables (parked, reset, dropped with its process): the rows it keeps unsaved stay with
// its chat, after any the chat kept already. Safe under any tier's lock.
void hand_kept_rows_to_chat(SessionCore& m, SessionEntry& e);

// An entry leaves the tables in a move but saves after it, with no table lock held (the cut turn at its
// agent's end): the chat's next entry waits, in `take_chat_kept_rows`, until `hand_kept_rows_after_saves`
// has handed what those saves kept. The hold is safe under any tier's lock.
void hold_chat_rows_for_saves(SessionCore& m, const std::string& session_id);
void hand_kept_rows_after_saves(SessionCore& m, SessionEntry& e);
// The same hand-over for a save that kept nothing of its own (made in place after all): the hold alone goes.
void release_chat_rows_hold(SessionCore& m, const std::string& session_id);

// The same hold for a turn's last save lent to the chat's writer (end_turn_then), taken under the entry's lock
// before the save starts: should the entry be parked or let go before it ends, the chat's next entry waits for it,
// and what it could not save goes to the chat; with the entry still in the tables, back to it, in its place among
// the rows it keeps (after the older ones), so that its next save writes them in that order. With `tell`, once it has
// ended what it could not save is told to the user (report_unsaved_answer) by the entry that took it back, unless a
// next turn has begun, whose end tells it: no act waits for that save. Nothing for none.
void hold_chat_for_turn_end_save(SessionCore& m, const std::shared_ptr<LentSave>& save, AppHandle tell = nullptr);

// A move that leaves an entry in its tier but ends its turn (its agent's end, a recycle of every agent): the
// turn and the rows the entry keeps unsaved are taken into an entry of the chat that saves them after the
// move (`save_turn_after_move`, or the caller's own saves and then `hand_kept_rows_after_saves`), held as
// above; the entry is left with a blank turn and no kept rows. Safe under any tier's lock.
SessionEntry take_turn_for_save_after_move(SessionCore& m, SessionEntry& e);

// The saves of an entry taken out of the tables or of its turn in a move: its streamed answer as it stands, then
// the hand-over of what could not be saved to its chat, which lets the chat's next entry go on. A command of the
// chat's journal writer, after the saves handed to it before; the caller holds no table lock and may wait for
// the ticket (none when it ran here).
std::shared_ptr<JournalTicket> save_turn_after_move(SessionCore& m, SessionEntry e);

// An act's claim on what its chat keeps, from await_chat_saves to its end: meanwhile the pass leaves the chat's rows
// where they are, for the chat's next entry to take without waiting for a write. Let go when it goes.
class ChatRowsClaim {
 public:
  ChatRowsClaim() = default;
  explicit ChatRowsClaim(std::shared_ptr<void> release) : release_(std::move(release)) {}

 private:
  std::shared_ptr<void> release_;
};

// Waits, with no lock held and at most 30 s, until no save of the chat runs past its entry (a move's, a stop's)
// and no pass writes its kept rows, then claims them: an act that makes the chat's next entry waits here first and
// holds the claim, so that its take of them (take_chat_kept_rows, under the connect lock) finds them in and holds
// no other chat's connect or send.
[[nodiscard]] ChatRowsClaim await_chat_saves(SessionCore& m, const std::string& session_id);

// A new entry of a chat takes back what the chat kept, before its own rows: once the saves past the chat's
// entry have ended, at most 30 s (past it the entry goes on, said in the log). Call it before the entry is in a
// tier.
void take_chat_kept_rows(SessionCore& m, SessionEntry& e);

// Saves again, chat by chat, the rows each live and background session keeps unsaved (under its table's
// lock, as a turn's saves are) and its kept live settings; a chat whose error is mended gets its snapshot
// emitted; then the rows of chats no tier holds (a chat deleted in this process: its rows are
// dropped, never written into a folder of it). What is still kept afterwards.
std::vector<KeptUnsaved> save_kept_unsaved(SessionCore& m, const AppHandle& app);

// From now on every store write that goes through starts that pass (one queued at a time, on the blocking
// pool) while anything may be kept, so a kept row does not wait for its own chat's next turn.
void save_kept_unsaved_after_store_writes(const std::shared_ptr<SessionCore>& m);

}  // namespace morvet
