// The door other folders write an existing chat's journal through: the chat's one writer.
#pragma once
#include <chrono>
#include <memory>

#include "session_manager/session_core.hpp"
#include "stores/chat_journal_door.hpp"

namespace morvet {

// How long a write from another folder waits, with no lock held, for the chat's writer to run it: one slow
// disk's saves before it.
inline constexpr std::chrono::seconds kOutsideJournalWriteWait{30};

// A door whose writes are commands of their chat's writer, after the chat's saves handed over before them. Once
// the session manager has gone no writer of the chat runs either, and a write runs on its caller's thread.
ChatJournalDoor journal_door_of(const std::shared_ptr<SessionCore>& m);

}  // namespace morvet
