// The door other folders write an existing chat's journal through.
#include "session_manager/journal_door.hpp"

#include <optional>
#include <utility>

#include "core/logging.hpp"
#include "core/long_wait.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/tables.hpp"

namespace morvet {

namespace {

// Waits for what the chat's writer holds, as a send's first row does, within a write's bound.
void settle_chat_saves(const std::weak_ptr<SessionCore>& weak, const std::string& chat) {
  EndedTurnSaves saves;
  {
    auto core = weak.lock();
    if (!core) return;
    saves = ended_turn_saves(*core, chat);
  }
  // The core let go first, as for a write. A slow disk's reads do not take the pool's threads from other acts.
  LongWait waiting;
  if (!await_ended_turn_saves(saves, Clock::now() + kOutsideJournalWriteWait))
    log::warn("morvet_gui_lib::session_manager::journal_door",
              "journal: a read of the chat's journal waited {} s for its saves and reads it as it stands chat={}",
              kOutsideJournalWriteWait.count(), chat);
}

}  // namespace

ChatJournalDoor journal_door_of(const std::shared_ptr<SessionCore>& m) {
  std::weak_ptr<SessionCore> weak = m;
  auto settler = [weak](const std::string& chat) { settle_chat_saves(weak, chat); };
  return ChatJournalDoor(
      [weak](const std::string& chat, const ChatJournalDoor::Write& write) -> Status {
        // On the chat's own sequence every save before has run, and those after wait for this one.
        if (ChatJournalWriters::on_sequence_of(chat)) return write();
        std::optional<QueuedJournalWrite> queued;
        {
          auto core = weak.lock();
          if (!core) return write();
          auto handed = tables(*core).journal_writers.submit_write(chat, write);
          if (!handed) return fail(handed.error());
          queued = std::move(*handed);
        }
        // The core let go first: an exit that ends the manager does not wait on this caller.
        return queued->await(kOutsideJournalWriteWait, "a write of the chat's journal");
      },
      std::move(settler));
}

}  // namespace morvet
