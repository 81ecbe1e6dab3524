// The chat's journal writer's look at the chat's entry, which never waits on the writer's sequence for a table lock.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "session_manager/session_core.hpp"

namespace morvet {

// How long a look from the chat's writer waits for the entry's table lock before it goes behind the chat's
// other commands: far longer than an act's hold of the lock for a chunk, far shorter than its wait for a save.
inline constexpr std::chrono::milliseconds kWriterLookWait{5};

// `look` on the chat's entry under its table lock (not run when no tier holds it), then `after`, from a command of
// the chat's writer. An act may hold that lock while it waits for a save queued behind this command, so with the
// lock held past kWriterLookWait both go to the back of the chat's queue, however full, and try again there, once the
// commands queued meanwhile have run. Off the writer (its command run by the act whose hand-over it refused, with no
// table lock held) the look waits for the lock there. Nothing once the session manager has gone.
void look_from_writer(const std::weak_ptr<SessionCore>& weak, const std::string& session_id,
                      std::function<void(SessionEntry&)> look, std::function<void()> after);

}  // namespace morvet
