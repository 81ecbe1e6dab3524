// The journal and index writes of a running turn: the streamed answer, the rows kept unsaved and their one
// save, the index record.
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_rows.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/growing_text.hpp"
#include "core/logging.hpp"
#include "core/store.hpp"
#include "core/text_util.hpp"
#include "net/runtime.hpp"
#include "session_manager/lent_save.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/lock_order.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/writer_look.hpp"
#include "stores/session_writes.hpp"

namespace morvet {

namespace {
constexpr const char* kTurnJournalTarget = "morvet_gui_lib::session_manager::turn_journal";
bool save_step_in_place(SessionEntry& e, const StepWrite& step);
Status save_rows_lent_first(LentSave& save);
Status save_rows_carried(LentSave& save);
void run_step_save(LentSave& save, const Status& kept);
// How long a save under the entry's table lock waits for a lent write that has begun: past the journal lock's
// own wait (StoreWriteOptions::lock_timeout), by when the write holds the journal's lock or has failed, so a
// save after it is still written after it (the store's line keeps arrivals in order) or fails and is kept.
constexpr std::chrono::milliseconds kLentSaveWaitUnderLock{3500};

void take_back_answer_texts(SessionEntry& e, ChatMessageStored& row) {
  e.turn.text = std::move(row.content);
  if (row.thought) e.turn.thinking = std::move(*row.thought);
}

// The turn's texts again whole: the lent ones (moved back once the save has ended, copied while it still
// reads them) and after them what came in meanwhile.
void take_back_lent_texts(SessionEntry& e, LentSave& save, bool ended) {
  std::string text_since = std::move(e.turn.text);
  std::string thinking_since = std::move(e.turn.thinking);
  if (ended) {
    e.turn.text = std::move(save.row.content);
    if (save.row.thought) e.turn.thinking = std::move(*save.row.thought);
  } else {
    e.turn.text = save.row.content;
    if (save.row.thought) e.turn.thinking = *save.row.thought;
  }
  append_growing(e.turn.text, text_since);
  append_growing(e.turn.thinking, thinking_since);
}

// The entry's hold on a lent save: let go without the save taken back (the turn dropped or released), a save
// not begun is never made, so an answer or a step let go cannot land after the rows that come next.
std::shared_ptr<LentSave> hold_lent_save(const std::shared_ptr<LentSave>& save) {
  return std::shared_ptr<LentSave>(save.get(), [save](LentSave*) {
    {
      std::lock_guard<std::mutex> g(save->mu);
      if (save->began || save->ended.load()) return;
      save->withdrawn = true;
      save->ended.store(true);
    }
    save->ended_cv.notify_all();
  });
}

// Whether a step that comes now comes after text or thought of an answer whose row no save has written or holds: its
// first write decides its place. A save of the answer lent writes the row before the step; once written, it only grows.
bool answer_unsaved_before_step(const SessionEntry& e) {
  if (e.turn.text.empty() && e.turn.thinking.empty()) return false;
  if (e.turn.lent && !e.turn.lent->step && !e.turn.lent->texts_let_go) return false;
  return !e.turn.persisted_growth;
}

// The answer's streaming save, lent: its texts move into it.
std::shared_ptr<LentSave> lend_answer_save(SessionEntry& e) {
  auto save = new_lent_save(e);
  save->since = e.turn.persisted_growth;
  save->row = lend_answer_row(e);
  e.turn.lent = hold_lent_save(save);
  return save;
}

bool streaming_save_due(const SessionEntry& e, bool force, Instant now) {
  if (force || !e.turn.last_persisted) return true;
  auto elapsed = now > *e.turn.last_persisted ? now - *e.turn.last_persisted : Clock::duration::zero();
  return elapsed >= e.persist_interval;
}

}  // namespace

std::shared_ptr<LentSave> lend_streaming_save(SessionEntry& e, bool force) {
  take_back_lent_save(e);
  // Steps that came before the chunks are saved before them (one marked to follow the answer, after its save).
  if (!e.turn.lent && !e.turn.steps_waiting.empty()) return lend_waiting_step(e);
  // One save of the chat at a time: what comes in meanwhile is saved by the next.
  if (e.turn.lent || !answer_streamed(e) || exit_cut_begun()) return nullptr;
  // The message's end comes next and saves it all, lent as the chat's next write (held off a few seconds at most).
  if (e.turn.message_end_by && Clock::now() < *e.turn.message_end_by) return nullptr;
  if (!streaming_save_due(e, force, Clock::now())) return nullptr;
  return lend_answer_save(e);
}

void run_lent_save(LentSave& save) {
  {
    std::lock_guard<std::mutex> g(save.mu);
    // Taken back before its write began (the turn's end, its stop, its release): the save after it writes all.
    // Begun already: made ahead of its turn by a save after it on the chat's writer (await_own_lent_save).
    if (save.withdrawn || save.began) return;
    save.began = true;
  }
  // The rows kept before it go first: a row saved ahead of them would leave an answer before its question. Then
  // what the save before it on its chain could not write.
  Status kept = save_rows_lent_first(save);
  if (kept) kept = save_rows_carried(save);
  if (save.step) {
    run_step_save(save, kept);
    save.ended_cv.notify_all();
    return;
  }
  // Not flushed while the answer streams: a power cut loses at most the answer streaming. A message's end is.
  auto saved = kept ? upsert_growing_message(save.session_id, save.row, save.since, save.final)
                    : Result<GrowingRowMark>(fail(kept.error()));
  if (!saved)
    log::warn(kTurnJournalTarget, "journal save of the streaming answer failed session={} final={} chars={}: {}",
              save.session_id, save.final, save.row.content.size(), saved.error());
  // Written only after the answer: a marker saved before it would close a turn whose answer then lands after.
  Status then = saved ? Status{} : Status(fail(saved.error()));
  if (saved && save.then_row) {
    then = upsert_session_message(save.session_id, *save.then_row);
    if (!then)
      log::warn(kTurnJournalTarget, "journal save of a {} row failed session={}: {}", save.then_row->role,
                save.session_id, then.error());
  }
  const UtcTime now = journal_now();
  StoreWriteOptions options;
  options.sync = save.final;
  (void)patch_session_meta(
      save.session_id, [&](SessionMeta& m) { m.updatedAt = now; }, options);
  {
    std::lock_guard<std::mutex> g(save.mu);
    if (saved) save.written = *saved;
    else save.error = saved.error();
    if (save.then_row) {
      save.then_written = bool(then);
      if (!then) save.then_error = then.error();
    }
    save.saved_at = now;
    save.ended_at = Clock::now();
    save.ended.store(true);
  }
  save.ended_cv.notify_all();
}

std::shared_ptr<LentSave> lend_message_end_save(SessionEntry& e) {
  e.turn.message_end_by.reset();
  take_back_lent_save(e);
  // Past the wait for a save still writing (a disk held past it), made here it would wait for it under the entry's
  // lock, then write beside it: the turn's end, which follows, saves the answer behind it.
  if (lent_save_outwaited(e)) {
    log::info(kTurnJournalTarget, "journal: a message's end is left to the turn's end session={}", e.session_id);
    return nullptr;
  }
  const bool cut_begun = exit_cut_begun();
  // Nothing of the answer is the entry's or out with a save of it (a step's holds none; what came before went with
  // a save of texts let go, an interjection's lent just before): the end has nothing to save, and the saves lent and
  // the steps waiting stay the writer's, never waited for or made here under the entry's lock.
  const bool answer_lent = e.turn.lent && !e.turn.lent->step && !e.turn.lent->texts_let_go;
  if (!cut_begun && !answer_streamed(e) && !answer_lent) return nullptr;
  // Lent only as the chat's next write (the rows kept unsaved go with it), so one lent and not begun is taken back, its
  // texts this one's. After one still writing (lent behind it, an act that took this one back and wrote in its place
  // could land before it), a step waiting or with the quit's cut begun it is made here, after them.
  if (e.turn.lent && !cut_begun) (void)withdraw_unbegun(e);
  if (e.turn.lent || !e.turn.steps_waiting.empty() || cut_begun) {
    persist_streaming_message(e, true, false);
    return nullptr;
  }
  FinalSaveShape shape = answer_shape(e);
  if (e.turn.final_save == shape) return nullptr;
  auto save = new_lent_save(e);
  save->since = e.turn.persisted_growth;
  save->final = true;
  save->final_shape = std::move(shape);
  save->row = lend_answer_row(e);
  e.turn.lent = hold_lent_save(save);
  return save;
}

std::shared_ptr<LentSave> lend_after_lent_save(SessionEntry& e, const LentSave& ended,
                                               std::optional<std::chrono::milliseconds>& later) {
  // Another act took it back: steps left waiting are still the writer's to save.
  if (e.turn.lent.get() != &ended) return e.turn.lent ? nullptr : lend_waiting_step(e);
  // While an answer's save is lent, the entry's texts are what came in since the lend; a step's leaves them whole.
  const bool grew = ended.step ? e.turn.text.size() + e.turn.thinking.size() != ended.streamed_at_lend
                               : !e.turn.text.empty() || !e.turn.thinking.empty();
  take_back_lent_save(e);
  if (!grew && e.turn.steps_waiting.empty()) return nullptr;
  std::shared_ptr<LentSave> next = lend_streaming_save(e, false);
  if (!next && !e.turn.lent && e.turn.last_persisted) {
    const auto due = *e.turn.last_persisted + e.persist_interval - Clock::now();
    later = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(due));
  }
  return next;
}

const std::string& lent_save_chat(const LentSave& save) { return save.session_id; }

void take_back_lent_save(SessionEntry& e) {
  if (!e.turn.lent || !e.turn.lent->ended.load()) return;
  std::shared_ptr<LentSave> save = std::move(e.turn.lent);
  std::lock_guard<std::mutex> g(save->mu);
  // Rows passed on (to its end, or queued again) are kept there, not here again.
  const bool passed_on = save->rows_passed_on;
  save->taken_back = true;
  if (save->texts_let_go && save->saved_at != UtcTime{}) e.meta.updatedAt = save->saved_at;
  // The rows kept before it that its writer saved are let go; those still out stay first, in their order.
  if (!save->kept_first.empty()) {
    const Status rest = save->kept_error.empty() ? Status{} : Status(fail(save->kept_error));
    (void)drop_saved_kept_rows(e, std::span<const ChatMessageStored>(save->kept_first.data(), save->kept_saved), rest);
  }
  // What the save before it on its chain could not write, and it could not either, is older than its own rows.
  if (!passed_on) {
    const std::string& why = save->step ? save->step_error : save->error;
    for (size_t i = save->carried_saved; i < save->carried.size(); ++i) keep_unsaved_row(e, save->carried[i], why);
  }
  if (save->step) {
    // The answer's texts and marks never left the entry; a row the journal did not take is kept in its place.
    if (save->step_unsaved && !passed_on) keep_unsaved_row(e, *save->step_unsaved, save->step_error);
    return;
  }
  // A message's end that failed keeps its row whole: the texts are released at the turn's end, the row is not.
  if (save->final && !save->written && !passed_on) keep_unsaved_row(e, save->row, save->error);
  if (save->texts_let_go) {
    // Its texts were let go: the entry's texts and marks are the next message's, and only what failed stays, in
    // order.
    if (save->then_row && !save->then_written && !passed_on) keep_unsaved_row(e, *save->then_row, save->then_error);
    e.meta.updatedAt = save->saved_at;
    return;
  }
  take_back_lent_texts(e, *save, true);
  // A failed save leaves no mark: the next writes the row whole.
  e.turn.persisted_growth = save->written;
  e.turn.final_save.reset();
  e.meta.updatedAt = save->saved_at;
  if (save->final) {
    if (save->written) e.turn.final_save = std::move(save->final_shape);
    e.turn.last_persisted.reset();
    return;
  }
  // The interval counts from the end of the write, as for a save made in place.
  e.turn.last_persisted = save->ended_at;
}

bool withdraw_unbegun(SessionEntry& e) {
  std::shared_ptr<LentSave> save = e.turn.lent;
  if (save->texts_let_go) return false;
  const bool answer = !save->step;
  {
    std::lock_guard<std::mutex> g(save->mu);
    if (save->began || save->ended.load()) return false;
    save->withdrawn = true;
    // A step not written goes back before those that came after it: the save that took it back writes it.
    if (save->step) e.turn.steps_waiting.insert(e.turn.steps_waiting.begin(), std::move(*save->step));
    else take_back_lent_texts(e, *save, true);
    save->ended.store(true);
  }
  e.turn.lent.reset();
  // An answer not written goes before the steps that came after it.
  if (answer && !e.turn.steps_waiting.empty())
    e.turn.steps_waiting.front().answer_first |= answer_unsaved_before_step(e);
  save->ended_cv.notify_all();
  return true;
}

namespace {
// The answer's save lent and still writing, left to the chat's writer: the entry takes the texts back as copies
// (both only read the lent texts, so the copy is safe beside the write still under way) and its next save writes
// the answer whole.
void leave_answer_save_writing(SessionEntry& e) {
  take_back_lent_texts(e, *e.turn.lent, false);
  e.turn.persisted_growth.reset();
  e.turn.final_save.reset();
  e.turn.last_persisted = Clock::now();
  e.turn.lent.reset();
}

// A save still running past the wait under the lock, or not begun behind one, saved again after it: its rows go back
// to the front of the entry's steps, under their ids, after what it carries from the save before it on its chain, and
// its end tells none of them. One not begun never runs: run later, what it carries would go over the newer copies the
// entry has written since. The caller holds its `mu`.
void save_again_by_entry(SessionEntry& e, LentSave& save, std::vector<StepWrite> own) {
  std::vector<StepWrite> again;
  for (const ChatMessageStored& row : save.carried) again.push_back(whole_row_step(row));
  again.insert(again.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  e.turn.steps_waiting.insert(e.turn.steps_waiting.begin(), std::make_move_iterator(again.begin()),
                              std::make_move_iterator(again.end()));
  save.taken_back = true;
  save.rows_passed_on = true;
  if (save.began) return;
  save.withdrawn = true;
  save.ended.store(true);
}

void settle_lent_save_alone(SessionEntry& e) {
  if (!e.turn.lent) return;
  take_back_lent_save(e);
  if (!e.turn.lent || withdraw_unbegun(e)) return;
  LentSave& save = *e.turn.lent;
  {
    std::unique_lock<std::mutex> g(save.mu);
    if (!save.ended_cv.wait_for(g, kLentSaveWaitUnderLock, [&] { return save.ended.load(); })) {
      if (save.step) {
        // Saved again after it, under the journal's lock and so after its write: a step already in the
        // journal is left as it is.
        log::warn(kTurnJournalTarget, "journal: a step's save still runs after {} ms; it is saved again session={}",
                  kLentSaveWaitUnderLock.count(), e.session_id);
        // Its row is the entry's again: what the save then fails to write is not told for it a second time.
        save_again_by_entry(e, save, {*save.step});
      } else if (save.texts_let_go) {
        // Rows of texts let go, saved again after it under their ids, as steps are: the answer written whole.
        log::warn(kTurnJournalTarget,
                  "journal: a message's last save still runs after {} ms; it is saved again session={}",
                  kLentSaveWaitUnderLock.count(), e.session_id);
        std::vector<StepWrite> own;
        own.push_back(whole_row_step(save.row));
        if (save.then_row) own.push_back(whole_row_step(*save.then_row));
        save_again_by_entry(e, save, std::move(own));
      } else {
        log::warn(kTurnJournalTarget,
                  "journal: a streaming save still runs after {} ms; the next save writes the answer whole session={}",
                  kLentSaveWaitUnderLock.count(), e.session_id);
        g.unlock();
        leave_answer_save_writing(e);
        return;
      }
      g.unlock();
      save.ended_cv.notify_all();
      e.turn.lent.reset();
      return;
    }
  }
  take_back_lent_save(e);
}

// The step rows waiting for the writer, saved here in their order; taken out first, so the saves they make
// (which settle the chat's saves first) find none waiting.
void save_waiting_steps(SessionEntry& e) {
  std::vector<StepWrite> steps = std::exchange(e.turn.steps_waiting, {});
  for (const StepWrite& step : steps) {
    if (step.answer_first && !e.turn.persisted_growth) persist_streaming_message(e, false, true);
    (void)save_step_in_place(e, step);
  }
}

}  // namespace

void settle_lent_save(SessionEntry& e) {
  settle_lent_save_alone(e);
  if (!e.turn.steps_waiting.empty()) save_waiting_steps(e);
}

void settle_lent_save_for_writer(SessionEntry& e) {
  take_back_lent_save(e);
  const std::shared_ptr<LentSave>& lent = e.turn.lent;
  if (lent && !lent->step && !lent->texts_let_go && e.turn.steps_waiting.empty()) {
    bool writing = false;
    {
      std::lock_guard<std::mutex> g(lent->mu);
      writing = lent->began && !lent->ended.load();
    }
    // The writer runs the save handed to it next after this one: no wait under the entry's lock.
    if (writing) leave_answer_save_writing(e);
  }
  settle_lent_save(e);
}

bool save_turn_row(SessionEntry& e, const ChatMessageStored& row) {
  settle_lent_save(e);
  // A row saved before the older ones kept would leave an answer before its question, or one without it.
  if (!e.unsaved_rows.empty() && !save_unsaved_rows(e)) {
    keep_unsaved_row(e, row, kept_rows_failure(e, "an earlier save failed"));
    return false;
  }
  if (auto st = upsert_session_message(e.session_id, row); !st) {
    log::warn(kTurnJournalTarget, "journal save of a {} row failed session={}: {}", row.role, e.session_id, st.error());
    keep_unsaved_row(e, row, st.error());
    return false;
  }
  return true;
}

bool save_unsaved_rows(SessionEntry& e) {
  settle_lent_save(e);
  if (auto st = save_rows_a_chat_keeps(e.session_id, e.unsaved_rows); !st) {
    // Shown again at the turn's end: the rows are still not saved.
    e.pending_save_error = st.error();
    return false;
  }
  mend_kept_rows_error(e);
  return true;
}

namespace {

// The rows an ended save could not write, in their order (what it carried first, one row per id, the newer copy),
// and the store's text. The caller holds its `mu`.
std::vector<ChatMessageStored> rows_unwritten(const LentSave& save, std::string& error) {
  std::vector<ChatMessageStored> left;
  for (size_t i = save.carried_saved; i < save.carried.size(); ++i) keep_row_in_order(left, save.carried[i]);
  if (save.step && save.step_unsaved) {
    keep_row_in_order(left, *save.step_unsaved);
    error = save.step_error;
  } else if (!save.step && !save.written) {
    keep_row_in_order(left, save.row);
    if (save.then_row) keep_row_in_order(left, *save.then_row);
    error = save.error;
  } else if (save.then_row && !save.then_written) {
    keep_row_in_order(left, *save.then_row);
    error = save.then_error;
  }
  return left;
}

// The end of a save whose owner asked to be told (when_lent_save_ends): the rows it could not save that no entry
// took back, so they are not dropped with an entry that let it go, and the store's text.
void tell_rows_left(LentSave& save) {
  std::vector<ChatMessageStored> left;
  std::string error;
  bool followed = false;
  {
    std::lock_guard<std::mutex> g(save.mu);
    followed = save.followed;
    if (!save.taken_back) {
      left = rows_unwritten(save, error);
      // Passed on here: an entry's take-back after this (a turn moved out of its entry with it) keeps none again.
      if (!left.empty()) {
        save.taken_back = true;
        save.rows_passed_on = true;
      }
    }
  }
  save.on_end(std::move(left), std::move(error), followed);
}

// What an ended save of a chain could not write goes to the save after it on the chat's writer, which has not begun
// and writes it first: told for the chat instead, and given back to the entry, it would be written after that save's
// own row, a tool's step after the next one. Left to the save's end as before when the next one has begun already.
void pass_rows_left_on(LentSave& save) {
  std::string error;
  size_t passed = 0;
  {
    std::lock_guard<std::mutex> g(save.mu);
    if (!save.next || save.taken_back) return;
    std::vector<ChatMessageStored> left = rows_unwritten(save, error);
    if (left.empty()) return;
    LentSave& next = *save.next;
    // A chain's earlier save's lock, then the later's: never the other way.
    std::lock_guard<std::mutex> n(next.mu);
    // Begun, or saved again by its entry already (settle_lent_save_alone): what it carried then is all it writes.
    if (next.began || next.withdrawn || next.ended.load() || next.taken_back) return;
    // The rows kept before it that it could not write and that the next one carries (the chat's kept rows, handed to
    // the chain) or it has a newer copy of keep their place before its own.
    std::vector<ChatMessageStored> first;
    for (size_t i = save.kept_saved; i < save.kept_first.size(); ++i) {
      const std::string& id = save.kept_first[i].id;
      if (row_of_id(next.carried, id) != next.carried.end() || row_of_id(left, id) != left.end())
        keep_row_in_order(first, save.kept_first[i]);
    }
    for (auto& row : left) keep_row_in_order(first, std::move(row));
    left = std::move(first);
    // Older than what it carries already (the answer its step follows): first, and the newer copy of a row in both.
    passed = left.size();
    for (auto& row : next.carried) keep_row_in_order(left, std::move(row));
    next.carried = std::move(left);
    save.taken_back = true;
    save.rows_passed_on = true;
  }
  log::info(kTurnJournalTarget, "journal: {} row(s) a save could not write go to the save after it session={}: {}",
            passed, save.session_id, error);
}

// After a lent save has ended: the chunks that came in while it wrote are saved by the next save, lent here
// at once when it is due, else at its due time. Without this, an answer whose chunks all came during a slow
// save (an agent that then thinks, or waits on a tool) would stay unsaved until its next chunk or its end.
// Nothing when another act has taken the save back already: its own save, or the chunk that lent the next,
// goes on from there.
// One command of the chat's writer: the next save it leaves is handed to the writer behind what was handed over
// meanwhile, so a wait for the chat's saves handed over so far is never held by a stream that goes on.
void follow_lent_save(const std::weak_ptr<SessionCore>& weak, const std::shared_ptr<LentSave>& save) {
  run_lent_save(*save);
  const std::string sid = lent_save_chat(*save);
  bool looks = true;
  {
    std::lock_guard<std::mutex> g(save->mu);
    // The save after it looks at the entry once it has run, in its place; one taken back before it began is the
    // act's that took it back, which saved or lent in its place what it leaves.
    looks = !save->followed && !save->withdrawn;
  }
  // What the look finds, for what follows it.
  struct Found {
    std::shared_ptr<LentSave> next;
    std::optional<std::chrono::milliseconds> later;
  };
  auto found = std::make_shared<Found>();
  auto after = [weak, save, sid, found] {
    pass_rows_left_on(*save);
    if (save->on_end) tell_rows_left(*save);
    if (found->later) {
      runtime::post_after(*found->later, [weak, sid] {
        auto core = weak.lock();
        if (!core) return;
        std::shared_ptr<LentSave> due;
        (void)core->with_session_entry(sid, [&](SessionEntry& e, SessionTier) { due = lend_streaming_save(e, true); });
        if (due) start_lent_save(*core, std::move(due));
      });
    }
    if (!found->next) return;
    if (auto core = weak.lock()) start_lent_save(*core, std::move(found->next));
  };
  if (!looks) {
    if (weak.lock()) after();
    return;
  }
  look_from_writer(
      weak, sid, [save, found](SessionEntry& e) { found->next = lend_after_lent_save(e, *save, found->later); },
      std::move(after));
}

}  // namespace

void mark_followed(LentSave& save, std::shared_ptr<LentSave> next) {
  {
    std::lock_guard<std::mutex> g(save.mu);
    save.followed = true;
    save.next = std::move(next);
    if (!save.ended.load()) return;
  }
  // Ended before it was marked (a disk that failed it at once): what it could not write goes on now, while the save
  // after it is not handed over yet, so it cannot have begun; at its end it would find that one begun.
  pass_rows_left_on(save);
}

void start_lent_save(SessionCore& m, std::shared_ptr<LentSave> save) {
  if (!save) return;
  {
    // Handed over once: a turn's end may have handed it over first, to go behind it (queue_lent_save_under_lock).
    // Claimed for good, so that none hands it over beside this act, nor after it has run it here.
    std::lock_guard<std::mutex> g(save->mu);
    if (save->handed || save->claimed) return;
    save->claimed = true;
  }
  std::weak_ptr<SessionCore> weak = m.weak_from_this();
  const std::string sid = save->session_id;
  // On the chat's writer, after every save of the chat handed to it before; refused only by a writer still full
  // after its wait, when it runs here.
  if (auto queued = tables(m).journal_writers.submit(sid, [weak, save] { follow_lent_save(weak, save); }); !queued) {
    follow_lent_save(weak, save);
    return;
  }
  std::lock_guard<std::mutex> g(save->mu);
  save->handed = true;
}

HandOver queue_lent_save_under_lock(SessionCore& m, const std::shared_ptr<LentSave>& save) {
  std::weak_ptr<SessionCore> weak = m.weak_from_this();
  // Held across the queueing: the act that lent it, handing it over with no lock held, finds it handed.
  std::lock_guard<std::mutex> g(save->mu);
  if (save->handed) return HandOver::Queued;
  // Its act hands it over (or has run it), or a save after it on the writer has made it ahead of its turn.
  if (save->claimed || save->began || save->ended.load()) return HandOver::Underway;
  // The writer runs one of the chat's saves, so the command is queued behind it, never run on this thread (where
  // its look at the entry would wait for the lock held here), nor refused for room: made here instead, it would wait
  // for the disk under this lock and land ahead of the saves queued before it.
  if (!tables(m).journal_writers.submit_joining_last_place(save->session_id,
                                                           [weak, save] { follow_lent_save(weak, save); }))
    return HandOver::Refused;
  save->handed = true;
  return HandOver::Queued;
}

bool start_lent_save_under_lock(SessionCore& m, const std::shared_ptr<LentSave>& save,
                                const std::shared_ptr<LentSave>& behind) {
  if (queue_lent_save_under_lock(m, save) != HandOver::Refused) return true;
  // Made here, it must land after `behind`: by this wait that write holds the journal's lock or has ended.
  if (!behind) return false;
  std::unique_lock<std::mutex> g(behind->mu);
  (void)behind->ended_cv.wait_for(g, kLentSaveWaitUnderLock, [&] { return behind->ended.load(); });
  return false;
}

bool lent_save_writing(const SessionEntry& e) { return e.turn.lent && !e.turn.lent->ended.load(); }

bool lent_save_takes_kept_rows(const SessionEntry& e) { return e.turn.lent && !e.turn.lent->kept_first.empty(); }

namespace {

// A step row's write into the journal, the entry's or the writer's: the row already there under its id
// changed by the edit, or none found (a new row, or a journal that did not read). The row to keep unsaved
// when a change could not be written, with the store's text.
struct StepChange {
  bool found = false;
  std::optional<ChatMessageStored> unsaved;
  std::string error;
};

// With `add`, a new step's row is saved by the same write, with no second look at the journal for its id: `found`
// then says the journal holds it.
StepChange change_journaled_step(const std::string& session_id, const StepWrite& step, bool add = false) {
  StepChange out;
  std::optional<ChatMessageStored> changed;
  // A step's row is looked for without reading a long journal as rows: a new step costs its row.
  auto st = edit_message(
      session_id, step.row.id,
      [&](ChatMessageStored& r) {
        if (!step.edit(r)) return false;
        changed = r;
        return true;
      },
      add ? &step.row : nullptr);
  if (st) out.found = *st;
  if ((changed || add) && !st) {
    log::warn(kTurnJournalTarget, "journal save of a {} {} row failed session={}: {}", changed ? "changed" : "new",
              step.row.role, session_id, st.error());
    out.unsaved = changed ? std::move(changed) : step.row;
    out.error = st.error();
  }
  return out;
}

// The writer's save of `rows`, rows of the save set before it began and never again (read here without its lock), from
// a copy; how many of them are in is set in `saved`. The store's text when one of them is still not in.
Status save_rows_set_before(LentSave& save, const std::vector<ChatMessageStored>& rows, size_t LentSave::*saved,
                            std::string* error = nullptr) {
  if (rows.empty()) return {};
  std::vector<ChatMessageStored> left = rows;
  Status st = save_rows_a_chat_keeps(save.session_id, left);
  std::lock_guard<std::mutex> g(save.mu);
  save.*saved = rows.size() - left.size();
  if (!st && error) *error = st.error();
  return st;
}

// What the save before it on its chain could not write.
Status save_rows_carried(LentSave& save) { return save_rows_set_before(save, save.carried, &LentSave::carried_saved); }

// The rows kept when a row was lent (kept_first).
Status save_rows_lent_first(LentSave& save) {
  return save_rows_set_before(save, save.kept_first, &LentSave::kept_saved, &save.kept_error);
}

// The step saved here, after the rows kept unsaved; true when the journal has it.
bool save_step_in_place(SessionEntry& e, const StepWrite& step) {
  auto kept = row_of_id(e.unsaved_rows, step.row.id);
  if (kept != e.unsaved_rows.end()) {
    // Not in the journal yet: the kept copy takes the change and is saved in its place among the rows kept.
    apply_step_to_copy(step, *kept);
    return save_unsaved_rows(e);
  }
  // A whole row goes where the store puts it: no look at the journal first.
  if (step.whole) return save_turn_row(e, step.row);
  StepChange change = change_journaled_step(e.session_id, step);
  if (change.unsaved) {
    // Already in its place in the journal: kept, it replaces its older copy there once saved.
    keep_unsaved_row(e, *change.unsaved, change.error);
    return false;
  }
  // New, or the journal could not be read: saved after the rows kept, or kept after them.
  return change.found || save_turn_row(e, step.row);
}

// The row a lent step keeps when the rows before it could not all be written, so it never got to its own: a step that
// changes a row the save writes first (one the entry kept, or one passed on to it) keeps that row as the step changes
// it, as a save made in place changes the kept copy; its own row would lose what the older copy holds (its time, its
// error mark, a better title). Otherwise its own row.
ChatMessageStored step_row_unwritten(const LentSave& save) {
  const StepWrite& step = *save.step;
  for (const auto* rows : {&save.carried, &save.kept_first}) {
    for (auto r = rows->rbegin(); r != rows->rend(); ++r) {
      if (r->id != step.row.id) continue;
      ChatMessageStored changed = *r;
      apply_step_to_copy(step, changed);
      return changed;
    }
  }
  return step.row;
}

// The writer's save of a lent step, with no table lock held, once the rows kept before it are saved (`kept`).
void run_step_save(LentSave& save, const Status& kept) {
  const StepWrite& step = *save.step;
  // A whole row is written by the store as it replaces or appends one; a step's edit needs the row there, and a
  // new step's row is added by the same write.
  StepChange change;
  if (!kept) {
    change.unsaved = step_row_unwritten(save);
    change.error = kept.error();
  } else if (!step.whole) {
    change = change_journaled_step(save.session_id, step, true);
  } else if (auto st = upsert_session_message(save.session_id, step.row); !st) {
    log::warn(kTurnJournalTarget, "journal save of a {} row failed session={}: {}", step.row.role, save.session_id,
              st.error());
    change.unsaved = step.row;
    change.error = st.error();
  }
  // A turn's or message's last row: its time goes into the chat's record, flushed, as the answer's would.
  if (save.texts_let_go) {
    const UtcTime now = journal_now();
    StoreWriteOptions options;
    options.sync = true;
    (void)patch_session_meta(
        save.session_id, [&](SessionMeta& m) { m.updatedAt = now; }, options);
    std::lock_guard<std::mutex> g(save.mu);
    save.saved_at = now;
  }
  std::lock_guard<std::mutex> g(save.mu);
  save.step_unsaved = std::move(change.unsaved);
  save.step_error = std::move(change.error);
  save.ended_at = Clock::now();
  save.ended.store(true);
}

// A step lent to the chat's writer, the entry's lent save from now on.
std::shared_ptr<LentSave> lend_step(SessionEntry& e, StepWrite step) {
  auto save = new_lent_save(e);
  save->step = std::move(step);
  save->streamed_at_lend = e.turn.text.size() + e.turn.thinking.size();
  e.turn.lent = hold_lent_save(save);
  return save;
}

}  // namespace

std::shared_ptr<LentSave> lend_waiting_step(SessionEntry& e) {
  if (e.turn.lent || e.turn.steps_waiting.empty()) return nullptr;
  if (exit_cut_begun()) {
    save_waiting_steps(e);
    return nullptr;
  }
  if (std::exchange(e.turn.steps_waiting.front().answer_first, false) && !e.turn.persisted_growth && answer_streamed(e))
    return lend_answer_save(e);
  StepWrite step = std::move(e.turn.steps_waiting.front());
  e.turn.steps_waiting.erase(e.turn.steps_waiting.begin());
  return lend_step(e, std::move(step));
}

void save_step_row(SessionEntry& e, const AppHandle& app, StepWrite step, std::shared_ptr<LentSave>* lend) {
  take_back_lent_save(e);
  if (lend && e.turn.turn_id) {
    // In the turn's order behind the save lent before it, and written by the chat's writer: the entry's table
    // lock is not held across a slow disk's write. The answer streamed before it and not saved yet goes first.
    step.answer_first = answer_unsaved_before_step(e);
    e.turn.steps_waiting.push_back(std::move(step));
    *lend = lend_waiting_step(e);
    return;
  }
  settle_lent_save(e);
  const bool saved = save_step_in_place(e, step);
  if (!saved && !e.turn.turn_id) report_unsaved_answer(e, app);
}

std::shared_ptr<LentSave> lend_turn_row(SessionEntry& e, const ChatMessageStored& row) {
  take_back_lent_save(e);
  if (e.turn.turn_id && !e.turn.lent && e.turn.steps_waiting.empty() && !exit_cut_begun()) {
    // A new row, under an id of its own: written after what the journal holds, never an edit of a row there. The
    // rows the chat keeps go with it, saved first by the writer: on a slow disk their writes under the entry's
    // lock would hold every other chat's look at the tables.
    return lend_step(e, whole_row_step(row));
  }
  (void)save_turn_row(e, row);
  return nullptr;
}

void persist_streaming_message(SessionEntry& e, bool final, bool force) {
  if (final) e.turn.message_end_by.reset();
  take_back_lent_save(e);
  // A save while the answer streams finds the lent one still under way: what came in beside it waits for the
  // next, rather than this one waiting under the lock.
  if (!final && !force && lent_save_writing(e)) return;
  settle_lent_save(e);
  if (!answer_streamed(e)) return;
  // The quit's cut saves the answer next, and its turn's end after it: a streaming save now would only hold
  // the cut behind it.
  if (!final && !force && exit_cut_begun()) return;
  // Older rows that could not be saved go first, so the journal keeps the order of the turns; while they
  // stay unsaved the answer waits (and at its end is kept after them).
  const Instant now = Clock::now();
  if (!final && !streaming_save_due(e, force, now)) return;
  const bool older_unsaved = !e.unsaved_rows.empty() && !save_unsaved_rows(e);
  if (older_unsaved && !final) {
    e.turn.last_persisted = now;
    return;
  }
  if (!e.turn.streaming_message_id) e.turn.streaming_message_id = make_uuid_v4();
  FinalSaveShape shape;
  if (final) {
    shape = answer_shape(e);
    // The reply's end-of-message chunk saves the answer, then the turn's end saves it again: for a long
    // answer that second write of the whole journal would only move the row's time.
    if (e.turn.final_save == shape) return;
  }
  ChatMessageStored row = lend_answer_row(e);
  // Flushed to disk at the end of a message or turn only: a power cut loses at most the answer streaming.
  auto saved = older_unsaved ? Result<GrowingRowMark>(fail(kept_rows_failure(e, "an earlier save failed")))
                             : upsert_growing_message(e.session_id, row, e.turn.persisted_growth, final);
  // Kept past a final save too: the texts only grow until they are released, which drops the mark, so
  // the turn's closing save after the message's own final one escapes nothing again.
  e.turn.persisted_growth = saved ? std::optional<GrowingRowMark>(*saved) : std::nullopt;
  e.turn.final_save = saved && final ? std::optional<FinalSaveShape>(std::move(shape)) : std::nullopt;
  if (!saved) {
    log::warn(kTurnJournalTarget, "journal save of the streaming answer failed session={} final={} chars={}: {}",
              e.session_id, final, row.content.size(), saved.error());
    if (final) {
      // Kept whole in memory: the texts are released at the turn's end, the row is not.
      keep_unsaved_row(e, row, saved.error());
    }
  }
  take_back_answer_texts(e, row);
  touch_updated_at(e, final);
  // The interval counts from the end of the write: a journal whose write takes longer than the interval
  // would otherwise be rewritten for every chunk, and a long answer would stall on its own saves.
  if (final) e.turn.last_persisted.reset();
  else e.turn.last_persisted = Clock::now();
}

bool save_cut_turn(SessionEntry& e, const ChatMessageStored& end) {
  settle_lent_save(e);
  const bool older_unsaved = !e.unsaved_rows.empty() && !save_unsaved_rows(e);
  const bool streamed = answer_streamed(e);
  std::vector<ChatMessageStored> rows;
  if (streamed) rows.push_back(lend_answer_row(e));
  rows.push_back(end);
  const Status saved = older_unsaved ? Status(fail(kept_rows_failure(e, "an earlier save failed")))
                                     : write_rows_in_one(e.session_id, rows);
  // Written whole: the answer's next save writes its row whole too, and only once it has grown.
  e.turn.persisted_growth.reset();
  e.turn.final_save.reset();
  if (!saved) {
    log::warn(kTurnJournalTarget, "journal save of a cut turn failed session={}: {}", e.session_id, saved.error());
    for (const auto& row : rows) keep_unsaved_row(e, row, saved.error());
  }
  if (streamed) {
    take_back_answer_texts(e, rows.front());
    if (saved) e.turn.final_save = answer_shape(e);
  }
  return bool(saved);
}

}  // namespace morvet
