// One save lent to a chat's journal writer: what it writes, and once it has ended what it wrote (turn_journal).
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/time_format.hpp"
#include "session_manager/types.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// One save handed to the chat's writer, and once it has ended what it wrote: the streamed answer's texts, or
// a step row (`step`; the answer's texts then stay in the entry and `row` is blank).
struct LentSave {
  std::string session_id;
  ChatMessageStored row;
  std::optional<StepWrite> step;
  // A message's end: written and flushed to disk as the message's final save, of this shape.
  bool final = false;
  FinalSaveShape final_shape;
  std::string error;
  // A step's: the size of the answer's texts when it was lent (what came in while it wrote is saved after it),
  // and once it has ended the row the journal did not take, with the store's text.
  size_t streamed_at_lend = 0;
  std::optional<ChatMessageStored> step_unsaved;
  std::string step_error;
  // A copy of the rows the entry kept unsaved when it was lent, which stay the entry's until it takes the save back.
  // The writer saves them first and the save's own rows only once they are all in; how many went in, and the
  // store's text for the rest.
  std::vector<ChatMessageStored> kept_first;
  size_t kept_saved = 0;
  std::string kept_error;
  // Rows written after the rows kept first and before its own: the answer a step's row follows, and, first, what
  // the save before it on its chain (`next` of that one) could not write, passed on at its end, so a later save of
  // the chain never lands its row ahead of an earlier one's. Set under `mu` before it begins; how many went in.
  std::vector<ChatMessageStored> carried;
  size_t carried_saved = 0;
  // What the save before it wrote, as the entry had it when the texts were lent.
  std::optional<GrowingRowMark> since;
  // A stopped turn's: the row written after the answer by the same save (the one that marks the stop), and once
  // it has ended whether the journal took it, or the store's text.
  std::optional<ChatMessageStored> then_row;
  bool then_written = false;
  std::string then_error;
  // Lent with the last of texts the entry has let go since (a stop's or an interjection's rows): what it holds is
  // no longer the entry's to take back, and it is never withdrawn, only waited for, since nothing else would
  // write it.
  bool texts_let_go = false;
  // Under `mu`: an entry took back what it left (its failed rows are then the entry's to keep).
  bool taken_back = false;
  // Under `mu`: the rows it could not save are no longer its entry's to keep, told to its end
  // (when_lent_save_ends) or queued again by the entry; a take-back after that keeps none of them.
  bool rows_passed_on = false;
  // Told once the save has ended and the entry had its look, what no entry took back (when_lent_save_ends).
  std::function<void(std::vector<ChatMessageStored>, std::string, bool)> on_end;
  std::mutex mu;
  std::condition_variable ended_cv;
  // Under `mu`: the writer has begun the write (from then on only its end is waited for), or the entry took
  // the texts back before it began (the writer then writes nothing: a save after it has the texts whole).
  bool began = false;
  bool withdrawn = false;
  // Under `mu`: on the chat's writer's queue, so a save queued after it runs after it. Claimed by the act that lent
  // it as it hands it over itself (waiting for room on the queue, or running it once refused): no turn's end then
  // hands it over too.
  bool handed = false;
  bool claimed = false;
  // Under `mu`: a save of the chat handed to the writer after it, and the entry's to look at once it has run,
  // follows it, so its own follow-up does not look at the entry: the save after it looks once it has run, in its
  // place.
  bool followed = false;
  // Under `mu`: that save, once the act that hands it over has made it (mark_followed).
  std::shared_ptr<LentSave> next;
  // Under `mu`: an act's wait for it, with no lock held, ran out before it ended (a disk held past that bound).
  bool outwaited = false;
  // Under `mu`; `ended` is also readable without it, for the entry's look at each chunk.
  std::atomic<bool> ended{false};
  std::optional<GrowingRowMark> written;
  UtcTime saved_at{};
  Instant ended_at{};
};

}  // namespace morvet
