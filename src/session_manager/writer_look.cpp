// The chat's journal writer's look at the chat's entry, which never waits on the writer's sequence for a table lock.
#include "session_manager/writer_look.hpp"

#include <utility>

#include "session_manager/tables.hpp"

namespace morvet {

void look_from_writer(const std::weak_ptr<SessionCore>& weak, const std::string& session_id,
                      std::function<void(SessionEntry&)> look, std::function<void()> after) {
  auto m = weak.lock();
  if (!m) return;
  const auto on_entry = [&](SessionEntry& e, SessionTier) { look(e); };
  if (!m->with_session_entry_within(session_id, kWriterLookWait, on_entry)) {
    // Never the waiting kind of queueing: on the chat's own sequence a wait for room would wait for itself.
    auto again = [weak, session_id, look, after] { look_from_writer(weak, session_id, look, after); };
    if (tables(*m).journal_writers.submit_if_room(session_id, std::move(again))) return;
    (void)m->with_session_entry(session_id, on_entry);
  }
  if (after) after();
}

}  // namespace morvet
