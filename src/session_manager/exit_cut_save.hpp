// The write of a turn the quit cuts, handed to its chat's writer: the chats' cuts are written side by side.
#pragma once
#include <chrono>
#include <memory>
#include <vector>

#include "core/result.hpp"
#include "session_manager/chat_journal_writer.hpp"
#include "session_manager/session_core.hpp"
#include "stores/message_row.hpp"

namespace morvet {

// One cut's write on its chat's writer: the rows it writes, and once its ticket has ended the write's status
// and how long it took.
struct ExitCutSave {
  std::string session_id;
  // The rows the entry kept, then the answer as it stood and the row that says the turn was cut: written in one
  // write, and kept in the entry, in that order, until the entry takes the write back.
  std::vector<ChatMessageStored> rows;
  // When the tails' saves must have ended: a tail's save may begin only while one as long as the cut's ends by then.
  Instant tails_end{};
  // None when it was written where it was handed over.
  std::shared_ptr<JournalTicket> ticket;
  // Written by the writer before the ticket ends, read only after.
  Status status;
  Clock::duration took{};
};

// The cut's rows (`rows`, already kept in the entry) handed to the chat's writer, with the chat's index record after
// them, or written here when its queue is full; the entry holds the write until it takes it back. The caller holds
// the entry's table lock.
void hand_exit_cut(SessionCore& m, SessionEntry& e, std::vector<ChatMessageStored> rows, Instant tails_end);

// Waits, with no table lock held and never past the tails' end, for the cut's write the entry holds.
void await_exit_cut(const SessionEntry& e);

// The cut's write taken back once it has ended: the rows it wrote are no longer kept, those it could not write stay
// kept with the store's text, and the tail's last moment is set by how long it took. False while it is still being
// written: the entry's rows then stay kept, and no tail may be saved before it. The caller holds the entry's table
// lock.
bool take_back_exit_cut(SessionEntry& e);

}  // namespace morvet
