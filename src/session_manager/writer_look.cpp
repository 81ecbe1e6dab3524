// The chat's journal writer's look at the chat's entry, which never waits on the writer's sequence for a table lock.
#include "session_manager/writer_look.hpp"

#include <utility>

#include "core/logging.hpp"
#include "session_manager/tables.hpp"

namespace morvet {

namespace {
constexpr const char* kWriterLookTarget = "morvet_gui_lib::session_manager::writer_look";
}  // namespace

void look_from_writer(const std::weak_ptr<SessionCore>& weak, const std::string& session_id,
                      std::function<void(SessionEntry&)> look, std::function<void()> after) {
  auto m = weak.lock();
  if (!m) return;
  const auto on_entry = [look](SessionEntry& e, SessionTier) { look(e); };
  if (!m->with_session_entry_within(session_id, kWriterLookWait, on_entry)) {
    // Never the waiting kind of queueing: on the chat's own sequence a wait for room would wait for itself.
    auto again = [weak, session_id, look, after] { look_from_writer(weak, session_id, look, after); };
    if (tables(*m).journal_writers.submit_if_room(session_id, again)) return;
    // No room behind the chat's commands: the look waits for the lock on a thread of the turns (the exit waits for
    // those begun before its wait), and the commands queued meanwhile run on beside it.
    auto waits = [weak, session_id, on_entry, after] {
      auto core = weak.lock();
      if (!core) return;
      (void)core->with_session_entry(session_id, on_entry);
      if (after) after();
    };
    auto started = tables(*m).turn_tasks.start("journal-look", session_id, waits);
    if (started) return;
    log::warn(kWriterLookTarget, "journal: no thread for chat {}'s writer's look at its entry ({}); it waits here",
              session_id, started.error());
    (void)m->with_session_entry(session_id, on_entry);
  }
  if (after) after();
}

}  // namespace morvet
