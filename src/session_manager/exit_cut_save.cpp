// The write of a turn the quit cuts, on its chat's writer, and its taking back by the entry.
#include "session_manager/exit_cut_save.hpp"

#include "core/logging.hpp"
#include "core/store.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/turn_rows.hpp"
#include "stores/session_writes.hpp"

namespace morvet {

namespace {
constexpr const char* kExitCutTarget = "morvet_gui_lib::session_manager::exit_cut_save";

// The writer's command: the rows in one write, then the chat's index record, flushed. It touches no table: run on
// the caller's thread (no thread to run the writer) it is the save the cut made in place.
void write_exit_cut(ExitCutSave& cut) {
  const Instant began = Clock::now();
  cut.status = write_rows_in_one(cut.session_id, cut.rows);
  if (!cut.status)
    log::warn(kExitCutTarget, "journal save of a cut turn failed session={}: {}", cut.session_id, cut.status.error());
  const UtcTime now = journal_now();
  StoreWriteOptions options;
  options.sync = true;
  (void)patch_session_meta(
      cut.session_id, [&](SessionMeta& meta) { meta.updatedAt = now; }, options);
  cut.took = Clock::now() - began;
}
}  // namespace

void hand_exit_cut(SessionCore& m, SessionEntry& e, std::vector<ChatMessageStored> rows, Instant tails_end) {
  auto cut = std::make_shared<ExitCutSave>();
  cut->session_id = e.session_id;
  cut->rows = std::move(rows);
  cut->tails_end = tails_end;
  // Under the entry's lock: nothing of the chat is written after the cut's rows before they are handed over.
  auto ticket = tables(m).journal_writers.submit_if_room(e.session_id, [cut] { write_exit_cut(*cut); });
  if (ticket) cut->ticket = std::move(*ticket);
  else write_exit_cut(*cut);
  e.turn.exit_cut = std::move(cut);
  // Until the write is taken back, the tail waits for it.
  e.turn.tail_save_by = tails_end;
}

void await_exit_cut(const SessionEntry& e) {
  if (!e.turn.exit_cut || !e.turn.exit_cut->ticket) return;
  expect_no_table_lock("a wait for a cut turn's write");
  (void)e.turn.exit_cut->ticket->wait_until(e.turn.exit_cut->tails_end);
}

bool take_back_exit_cut(SessionEntry& e) {
  if (!e.turn.exit_cut) return true;
  const ExitCutSave& cut = *e.turn.exit_cut;
  // Its rows stay kept meanwhile, and a tail saved now could land before them.
  if (cut.ticket && !cut.ticket->done()) return false;
  const std::span<const ChatMessageStored> saved =
      cut.status ? std::span<const ChatMessageStored>(cut.rows) : std::span<const ChatMessageStored>();
  // What it could not write stays kept, for the exit's pass over the rows kept.
  if (!drop_saved_kept_rows(e, saved, cut.status) && !cut.status) note_kept_unsaved();
  // A write as long as the cut's must still end by the tails' end.
  e.turn.tail_save_by = cut.tails_end - cut.took;
  e.turn.exit_cut.reset();
  return true;
}

}  // namespace morvet
