// The waits, with no table lock held, for a chat's saves lent to its journal writer: an act that saves next then
// finds them ended and does not wait for them under the entry's table lock.
#include "session_manager/lent_save_waits.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "net/runtime.hpp"
#include "session_manager/chat_journal_writer.hpp"
#include "session_manager/lent_save.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/lock_order.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/turn_journal.hpp"

namespace morvet {

namespace {
// How long the chat's streaming saves hold off for a message's end once the wait before it has found nothing lent:
// past the entry's table lock held for a save under it (just past the journal lock's own wait), which the end's
// routing may wait for.
constexpr std::chrono::seconds kMessageEndLendWithin{5};

// Whether the turn streamed text that no save has written or holds.
bool answer_unsaved(const SessionEntry& e) {
  if (e.turn.lent || !answer_streamed(e)) return false;
  const auto& mark = e.turn.persisted_growth;
  return !mark || mark->content != e.turn.text.size() || mark->thought != e.turn.thinking.size();
}

// An answer taken back from the chat's writer by an act that may not save it (a late outcome of a turn already
// ended, an event of no turn still running): saved `after` from now unless it was saved meanwhile, so that it
// does not wait unsaved for its next chunk or its turn's end.
void save_taken_back_answer_later(SessionCore& m, const std::string& session_id, std::chrono::milliseconds after) {
  std::weak_ptr<SessionCore> weak = m.weak_from_this();
  runtime::post_after(after, [weak, session_id] {
    auto core = weak.lock();
    if (!core) return;
    std::shared_ptr<LentSave> due;
    (void)core->with_session_entry(session_id, [&](SessionEntry& e, SessionTier) {
      if (answer_unsaved(e)) due = lend_streaming_save(e, true);
    });
    start_lent_save(*core, std::move(due));
  });
}

}  // namespace

void await_lent_save(SessionCore& m, const std::string& session_id, std::optional<Instant> until) {
  expect_no_table_lock("a wait for a chat's streaming save");
  std::shared_ptr<LentSave> lent;
  std::optional<std::chrono::milliseconds> taken_back;
  (void)m.with_session_entry(session_id, [&](SessionEntry& e, SessionTier) {
    // An answer's not begun yet is taken back here: the act's own save writes it. A message's end is waited for: it is
    // the save the act would make, and made here it would be made under the entry's lock. So is a step, which the
    // act's own save does not write, and an answer's with steps behind it, which go after it as they came.
    if (!e.turn.lent) return;
    if (e.turn.lent->final || e.turn.lent->step || !e.turn.steps_waiting.empty()) {
      lent = e.turn.lent;
    } else if (withdraw_unbegun(e)) {
      taken_back = e.persist_interval;
    } else {
      lent = e.turn.lent;
    }
  });
  // The act may find its turn gone and save nothing: what it took back is then saved after it.
  if (taken_back) save_taken_back_answer_later(m, session_id, *taken_back);
  const Instant bound = std::min(Clock::now() + kLentSaveWait, until.value_or(Instant::max()));
  if (lent) {
    std::unique_lock<std::mutex> g(lent->mu);
    if (!lent->ended_cv.wait_until(g, bound, [&] { return lent->ended.load(); })) lent->outwaited = true;
    return;
  }
  // With none lent, what else the chat's writer holds: a save of an entry the chat had before this one. (A save
  // lent is the writer's last of the entry: the ones it leaves are handed over after it, and not waited for.)
  (void)tables(m).journal_writers.await_handed_over(session_id, bound);
}

void await_ended_turn_save(SessionCore& m, const std::string& session_id) {
  (void)await_ended_turn_saves(ended_turn_saves(m, session_id), Clock::now() + kLentSaveWait);
}

EndedTurnSaves ended_turn_saves(SessionCore& m, const std::string& session_id) {
  EndedTurnSaves saves;
  // On the chat's own sequence every command before has run, and those after (its lent save among them) wait for
  // this one.
  if (ChatJournalWriters::on_sequence_of(session_id)) return saves;
  (void)m.with_session_entry(session_id, [&](SessionEntry& e, SessionTier) {
    if (e.turn.lent && e.turn.lent->texts_let_go) saves.lent = e.turn.lent;
  });
  if (!saves.lent) saves.handed = tables(m).journal_writers.last_of(session_id);
  return saves;
}

bool await_ended_turn_saves(const EndedTurnSaves& saves, Instant until) {
  expect_no_table_lock("a wait for an ended turn's save");
  if (saves.lent) return await_lent_row(saves.lent, until);
  return !saves.handed || saves.handed->wait_until(until);
}

void await_saves_before_message_end(SessionCore& m, const std::string& session_id) {
  expect_no_table_lock("a wait for a chat's saves before its message's end");
  const Instant bound = Clock::now() + kLentSaveWait;
  await_lent_save(m, session_id, bound);
  // Then the steps that waited behind that save, and whatever the writer lent after each (the next step, the
  // chunks that came in while it wrote), one after another: the message's end is this chat's next event, so no
  // chunk or step of it joins them meanwhile.
  for (;;) {
    std::shared_ptr<LentSave> next;
    bool lent_here = false;
    std::optional<std::chrono::milliseconds> taken_back;
    (void)m.with_session_entry(session_id, [&](SessionEntry& e, SessionTier) {
      take_back_lent_save(e);
      // One not begun is taken back, as await_lent_save takes an answer's back, never held on to: a save the entry lets
      // go meanwhile must never be made. A step goes back first in line and is lent again here, an answer's texts go
      // back to the entry; one with steps behind it is waited for, as they go after it.
      if (e.turn.lent && !e.turn.lent->final && (e.turn.lent->step || e.turn.steps_waiting.empty())) {
        const bool answer = !e.turn.lent->step;
        if (withdraw_unbegun(e) && answer) taken_back = e.persist_interval;
      }
      if (e.turn.lent) {
        next = e.turn.lent;
      } else if (!e.turn.steps_waiting.empty() && !exit_cut_begun()) {
        next = lend_waiting_step(e);
        lent_here = next != nullptr;
      }
      // Nothing of the chat lent: none is until the end lends its own, which then is the chat's next write. A chat
      // with no turn running has no end to come.
      if (!next && e.turn.prompt_in_flight) e.turn.message_end_by = Clock::now() + kMessageEndLendWithin;
    });
    if (taken_back) save_taken_back_answer_later(m, session_id, *taken_back);
    if (!next) return;
    if (lent_here) start_lent_save(m, next);
    if (!await_lent_row(next, bound)) return;
  }
}

void await_own_lent_save(SessionEntry& e) {
  expect_no_table_lock("a wait for a streaming save of an entry out of the tables");
  if (!e.turn.lent || withdraw_unbegun(e)) return;
  if (ChatJournalWriters::on_sequence_of(e.session_id)) {
    // On the chat's writer a save not begun is queued behind this one (rows let go, never taken back): made here,
    // first, so the chat's rows keep their order; its own turn on the writer then finds it begun.
    run_lent_save(*e.turn.lent);
    take_back_lent_save(e);
    return;
  }
  {
    std::unique_lock<std::mutex> g(e.turn.lent->mu);
    (void)e.turn.lent->ended_cv.wait_for(g, kLentSaveWait, [&] { return e.turn.lent->ended.load(); });
  }
  take_back_lent_save(e);
}

bool await_lent_row(const std::shared_ptr<LentSave>& save, std::optional<Instant> until) {
  if (!save) return true;
  expect_no_table_lock("a wait for a row lent to the chat's writer");
  const Instant bound = std::min(Clock::now() + kLentSaveWait, until.value_or(Instant::max()));
  std::unique_lock<std::mutex> g(save->mu);
  if (save->ended_cv.wait_until(g, bound, [&] { return save->ended.load(); })) return true;
  save->outwaited = true;
  return false;
}

}  // namespace morvet
