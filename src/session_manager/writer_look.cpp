// The chat's journal writer's look at the chat's entry, which never waits on the writer's sequence for a table lock.
#include "session_manager/writer_look.hpp"

#include <utility>

#include "session_manager/tables.hpp"

namespace morvet {

void look_from_writer(const std::weak_ptr<SessionCore>& weak, const std::string& session_id,
                      std::function<void(SessionEntry&)> look, std::function<void()> after) {
  auto m = weak.lock();
  if (!m) return;
  const auto on_entry = [&look](SessionEntry& e, SessionTier) { look(e); };
  if (!m->with_session_entry_within(session_id, kWriterLookWait, on_entry)) {
    // On the chat's own sequence the command always finds a place, behind the others.
    auto again = [weak, session_id, look, after] { look_from_writer(weak, session_id, look, after); };
    if (tables(*m).journal_writers.submit_if_room(session_id, again)) return;
    // Refused: this is no command of the chat's writer but one its queue (full, or with no thread to start) left to
    // the act that handed it over, which holds no table lock, so no save of the chat waits for this wait.
    (void)m->with_session_entry(session_id, on_entry);
  }
  if (after) after();
}

}  // namespace morvet
