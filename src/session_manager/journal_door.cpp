// The door other folders write an existing chat's journal through.
#include "session_manager/journal_door.hpp"

#include <optional>
#include <utility>

#include "session_manager/tables.hpp"

namespace morvet {

ChatJournalDoor journal_door_of(const std::shared_ptr<SessionCore>& m) {
  std::weak_ptr<SessionCore> weak = m;
  return ChatJournalDoor([weak](const std::string& chat, const ChatJournalDoor::Write& write) -> Status {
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
  });
}

}  // namespace morvet
