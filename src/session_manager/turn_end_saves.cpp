// A turn's and a message's last saves, lent to the chat's writer as saves that outlive what they end.
#include "session_manager/turn_end_saves.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_rows.hpp"

namespace morvet {

namespace {
constexpr const char* kTurnEndSavesTarget = "morvet_gui_lib::session_manager::turn_end_saves";

// The answer's final save, of texts the caller lets go next, after what `since` marks as written (none: the answer
// written whole).
std::shared_ptr<LentSave> lend_answer_let_go(SessionEntry& e, std::optional<GrowingRowMark> since) {
  auto save = new_lent_save(e);
  save->texts_let_go = true;
  save->final = true;
  save->since = std::move(since);
  save->row = lend_answer_row(e);
  return save;
}

// A step's save of a row the caller lets go next.
std::shared_ptr<LentSave> lend_step_let_go(SessionEntry& e, StepWrite step) {
  auto save = new_lent_save(e);
  save->texts_let_go = true;
  save->step = std::move(step);
  return save;
}

// The saves a turn's end hands to the chat's writer behind the one still writing: the last handed, and whether the
// writer took each (once no thread can start it, the rest are made here, in order).
struct HandedBehind {
  std::shared_ptr<LentSave> last;
  bool handed = true;
};

// `save` handed to the chat's writer after `at.last`, the entry's to take back until the next is handed; what it
// could not save is told for the chat once it has ended, unless the entry took it back.
void hand_behind(SessionCore& m, const AppHandle& app, SessionEntry& e, const std::shared_ptr<LentSave>& save,
                 HandedBehind& at) {
  if (at.last) mark_followed(*at.last, save);
  e.turn.lent = save;
  hold_chat_for_turn_end_save(m, save, app);
  if (at.handed) at.handed = start_lent_save_under_lock(m, save, at.last);
  if (!at.handed) {
    // No thread could start the chat's writer: made here, after the save before it, as the turn's end made it before.
    run_lent_save(*save);
    take_back_lent_save(e);
    release_chat_rows_hold(m, e.session_id);
  }
  at.last = save;
}

// The answer as the entry has it, written by `save` before its step, shown after it, whose save would otherwise give
// the answer's row its first place after that step. The entry keeps its texts (as copies) and is given no mark, so
// the answer's next save writes it whole under its id, in the place this one gave it. What the save cannot write of
// it is passed on or told as the step is.
void carry_answer_before_step(SessionEntry& e, LentSave& save) {
  ChatMessageStored row = lend_answer_row(e);
  e.turn.text = row.content;
  if (row.thought) e.turn.thinking = *row.thought;
  save.carried.push_back(std::move(row));
}

// The rows the entry keeps that `save`, under way and let go to the chat's writer, writes a newer copy of: each takes
// that copy in its place among them, as a save made here would change it, since a save handed behind `save` writes the
// rows the entry keeps first and the older copy would go over the newer one. An answer's save under way is left as it
// is: the answer's last save writes it whole behind it.
void take_newer_copies_of_kept_rows(SessionEntry& e, const LentSave& save) {
  for (ChatMessageStored& kept : e.unsaved_rows) {
    if (save.step) {
      if (kept.id == save.step->row.id) apply_step_to_copy(*save.step, kept);
    } else if (save.texts_let_go) {
      if (kept.id == save.row.id) kept = save.row;
      else if (save.then_row && kept.id == save.then_row->id) kept = *save.then_row;
    }
  }
}

// `steps` handed to the chat's writer after `at.last`, each as a save of its own, in order; the answer whole first,
// where one of them is to follow it and its row is not in the journal yet. The rows the chat keeps go with the first,
// written before its row and, what it cannot write, passed on along the chain as its own rows are: the entry lets
// them go, since each save writing them first would put their older copies over what a step before it changed.
void hand_steps_in_order(SessionCore& m, const AppHandle& app, SessionEntry& e, std::vector<StepWrite> steps,
                         HandedBehind& at) {
  std::vector<ChatMessageStored> kept;
  if (!steps.empty() && !e.unsaved_rows.empty()) {
    kept = std::exchange(e.unsaved_rows, {});
    // Told again by the chain's saves, as their own rows are, should the disk refuse them still.
    mend_kept_rows_error(e);
  }
  // Once saved before one step, the answer's row is before every step after it.
  bool answer_handed = false;
  for (StepWrite& step : steps) {
    const bool answer_first =
        std::exchange(step.answer_first, false) && !answer_handed && !e.turn.persisted_growth && answer_streamed(e);
    std::shared_ptr<LentSave> save = lend_step_let_go(e, std::move(step));
    if (!kept.empty()) save->carried = std::exchange(kept, {});
    if (answer_first) {
      carry_answer_before_step(e, *save);
      answer_handed = true;
    }
    hand_behind(m, app, e, save, at);
  }
}

// Past an act's wait for a save of the turn still writing (of its answer, a step, or a message's end the entry has
// let go), what the entry holds goes behind it on the chat's writer instead of being waited for under the entry's
// lock: that save is dropped from the entry (a step's or a message's end, which hold none of the entry's texts, tell
// for the chat what they could not save; an answer's texts are taken back as copies, so the next save writes the
// answer whole), and each step waiting behind it is handed over as a save of its own, in order (the answer first
// where one of them is to follow it). So it goes too within the wait, for a step's or a message's end the writer has
// begun, or a save with steps behind it: the act's wait let the save before end, and the writer lent its next.
// One lent and not begun is taken back instead, its step first in line again, for the caller to hand over
// (hand_waiting_steps_to_writer), unless it holds rows let go: one its act has yet to hand over is handed over here,
// and waited for, as before, only once its act has begun to hand it over itself, or the queue has no room. None
// when no such save is writing or the quit's cut has begun (saves are made in place then).
std::optional<HandedBehind> hand_steps_behind_writer(SessionCore& m, const AppHandle& app, SessionEntry& e) {
  take_back_lent_save(e);
  if (exit_cut_begun() || !e.turn.lent) return std::nullopt;
  if (!lent_save_outwaited(e)) {
    if (withdraw_unbegun(e)) return std::nullopt;
    LentSave& lent = *e.turn.lent;
    // Only behind one the writer holds: what is handed over now runs after it. One of rows let go that its act has
    // yet to hand over is handed over here first.
    if (lent.texts_let_go) (void)queue_lent_save_under_lock(m, e.turn.lent);
    {
      std::lock_guard<std::mutex> g(lent.mu);
      if (!writer_holds(lent) && !lent.ended.load()) return std::nullopt;
    }
    if (!lent.step && !lent.texts_let_go && e.turn.steps_waiting.empty()) return std::nullopt;
  }
  HandedBehind at{e.turn.lent};
  take_newer_copies_of_kept_rows(e, *at.last);
  // The steps go behind the running save, in their order, never beside it.
  std::vector<StepWrite> steps = std::exchange(e.turn.steps_waiting, {});
  if (at.last->step || at.last->texts_let_go) {
    // No entry takes it back now: what it could not save is told for the chat. (Not ended, its writer has yet to
    // look at this entry.)
    if (!at.last->on_end) hold_chat_for_turn_end_save(m, at.last, app);
    e.turn.lent.reset();
  } else {
    settle_lent_save_for_writer(e);
  }
  hand_steps_in_order(m, app, e, std::move(steps), at);
  return at;
}

// The steps waiting for a save of the turn that has ended but not yet lent them on (its writer has yet to look at
// the entry), or one taken back before it began, handed to the chat's writer now, in order, each as a save of its
// own that tells what it could not save, the answer first where one of them is to follow it: an act here would
// otherwise write them under the entry's lock. None, with nothing done, while a save is lent, when no step waits or
// the quit's cut has begun.
std::optional<HandedBehind> hand_waiting_steps_to_writer(SessionCore& m, const AppHandle& app, SessionEntry& e) {
  take_back_lent_save(e);
  if (e.turn.lent || e.turn.steps_waiting.empty() || exit_cut_begun()) return std::nullopt;
  HandedBehind at;
  hand_steps_in_order(m, app, e, std::exchange(e.turn.steps_waiting, {}), at);
  return at;
}

// The answer's final save and `row` after it, lent as one save of texts the caller lets go next: every next save
// of the chat waits for it first; the rows kept unsaved go with it. Past an act's wait for a save still writing,
// what the entry holds goes behind that save first (hand_steps_behind_writer), and steps still waiting for a save
// that has ended go to the writer before it. Made here instead, and none handed back, while a save is still lent, a
// step waits or the quit's cut has begun.
std::shared_ptr<LentSave> lend_answer_end_then(SessionCore& m, const AppHandle& app, SessionEntry& e,
                                               const ChatMessageStored& row) {
  // Read once: a save left to the writer below is followed by this one there, never by one made here.
  const bool cut_begun = exit_cut_begun();
  // The last save handed over before the one lent below: each step handed over tells its own, and the save lent below
  // is the entry's, looks at it after them, and takes what that one could not write.
  std::shared_ptr<LentSave> behind;
  if (cut_begun) {
    settle_lent_save(e);
  } else if (auto at = hand_steps_behind_writer(m, app, e); at || (at = hand_waiting_steps_to_writer(m, app, e))) {
    behind = at->last;
    e.turn.lent.reset();
  } else {
    settle_lent_save_for_writer(e);
  }
  if (e.turn.lent || !e.turn.steps_waiting.empty() || cut_begun) {
    if (behind) mark_followed(*behind, nullptr);
    // After what is still lent or waiting, here: the answer's last, then the row.
    persist_streaming_message(e, true, false);
    (void)save_turn_row(e, row);
    return nullptr;
  }
  std::shared_ptr<LentSave> save;
  std::optional<FinalSaveShape> shape;
  if (answer_streamed(e)) shape = answer_shape(e);
  if (shape && e.turn.final_save != shape) {
    save = lend_answer_let_go(e, e.turn.persisted_growth);
    save->then_row = row;
  } else {
    // The answer is saved whole already, or there is none: the row alone, replacing one under its id as
    // save_turn_row would, or after what is there.
    save = lend_step_let_go(e, whole_row_step(row));
  }
  if (behind) mark_followed(*behind, save);
  return save;
}
}  // namespace

std::shared_ptr<LentSave> end_turn_then(SessionCore& m, const AppHandle& app, SessionEntry& e,
                                        const std::optional<ChatMessageStored>& row) {
  std::shared_ptr<LentSave> save = row ? lend_answer_end_then(m, app, e, *row) : nullptr;
  reset_turn(e);
  // The entry's, past the turn: the chat's next save waits for it first, so nothing of the next turn lands before.
  e.turn.lent = save;
  return save;
}

std::shared_ptr<LentSave> end_message_then(SessionCore& m, const AppHandle& app, SessionEntry& e,
                                           const ChatMessageStored& row) {
  std::shared_ptr<LentSave> save = lend_answer_end_then(m, app, e, row);
  release_turn_texts(e);
  // The next message's saves wait for it first.
  e.turn.lent = save;
  return save;
}

namespace {
// An answer's save the chat's writer has begun, with no step waiting behind it, left to the writer (its texts taken
// back as copies) for the answer's last save to go behind it: the writer runs that one next. None for any other
// save, one not begun (the caller has taken back those it may), or once the quit's cut has begun.
std::optional<HandedBehind> behind_answer_save_writing(SessionEntry& e) {
  take_back_lent_save(e);
  const std::shared_ptr<LentSave> lent = e.turn.lent;
  if (!lent || lent->step || lent->texts_let_go || !e.turn.steps_waiting.empty() || exit_cut_begun())
    return std::nullopt;
  {
    std::lock_guard<std::mutex> g(lent->mu);
    if (!lent->began) return std::nullopt;
  }
  settle_lent_save_for_writer(e);
  return HandedBehind{lent};
}
}  // namespace

bool end_turn_behind_writer(SessionCore& m, const AppHandle& app, SessionEntry& e) {
  std::optional<HandedBehind> at = hand_steps_behind_writer(m, app, e);
  // Steps left waiting by a save taken back before it began, or by one that has ended and whose writer has yet to
  // look at the entry, go to the writer: that look never waits there for this lock (look_from_writer).
  if (!at) at = hand_waiting_steps_to_writer(m, app, e);
  if (!at) at = behind_answer_save_writing(e);
  if (!at) return false;
  const bool answer = answer_streamed(e);
  if (answer) hand_behind(m, app, e, lend_answer_let_go(e, std::nullopt), *at);
  // The last handed is the entry's to take back; the others tell their own.
  std::shared_ptr<LentSave> last = e.turn.lent;
  reset_turn(e);
  e.turn.lent = last;
  if (!at->handed || (!answer && last == nullptr)) report_unsaved_answer(e, app);
  return true;
}

bool keep_turn_end_behind_kept_rows(SessionEntry& e) {
  take_back_lent_save(e);
  if (e.unsaved_rows.empty() || e.turn.lent || !e.turn.steps_waiting.empty() || exit_cut_begun()) return false;
  if (answer_streamed(e) && e.turn.final_save != answer_shape(e)) {
    const std::string why = kept_rows_failure(e, "an earlier save failed");
    keep_unsaved_row(e, lend_answer_row(e), why);
    log::info(kTurnEndSavesTarget, "journal: the turn's end keeps its answer among {} row(s) still unsaved session={}",
              e.unsaved_rows.size(), e.session_id);
  }
  return true;
}

bool run_turn_end_save(SessionCore& m, const AppHandle& app, const std::shared_ptr<LentSave>& save,
                       std::optional<Instant> until) {
  if (!save) return true;
  start_lent_save(m, save);
  const bool ended = await_lent_row(save, until);
  (void)m.with_session_entry(lent_save_chat(*save), [&](SessionEntry& e, SessionTier) {
    // Only its own: a save of the next turn lent since is the writer's to follow.
    if (e.turn.lent == save) take_back_lent_save(e);
    // What it could not save is told now, unless a next turn has begun, whose end tells it.
    if (!e.turn.turn_id) report_unsaved_answer(e, app);
  });
  return ended;
}

}  // namespace morvet
