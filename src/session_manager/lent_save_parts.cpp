// The parts a chat's lent saves are made of: a whole row's step, the answer's row and a new lent save.
#include "session_manager/lent_save_parts.hpp"

#include "core/ids.hpp"
#include "session_manager/turn_index_record.hpp"

namespace morvet {

StepWrite whole_row_step(const ChatMessageStored& row) {
  return StepWrite{row,
                   [row](ChatMessageStored& r) {
                     r = row;
                     return true;
                   },
                   true};
}

void apply_step_to_copy(const StepWrite& step, ChatMessageStored& copy) {
  if (step.whole) copy = step.row;
  else (void)step.edit(copy);
}

bool answer_streamed(const SessionEntry& e) {
  return !e.turn.text.empty() || !e.turn.thinking.empty() || !e.turn.attachments.empty();
}

ChatMessageStored lend_answer_row(SessionEntry& e) {
  if (!e.turn.streaming_message_id) e.turn.streaming_message_id = make_uuid_v4();
  ChatMessageStored row;
  row.id = *e.turn.streaming_message_id;
  row.role = "assistant";
  row.content = std::move(e.turn.text);
  if (!e.turn.thinking.empty()) row.thought = std::move(e.turn.thinking);
  if (!e.turn.attachments.empty()) row.attachments = e.turn.attachments;
  row.createdAt = journal_now();
  row.isError = false;
  return row;
}

FinalSaveShape answer_shape(SessionEntry& e) {
  if (!e.turn.streaming_message_id) e.turn.streaming_message_id = make_uuid_v4();
  return FinalSaveShape{*e.turn.streaming_message_id, e.turn.text.size(), e.turn.thinking.size(), e.turn.attachments};
}

std::shared_ptr<LentSave> new_lent_save(const SessionEntry& e) {
  auto save = std::make_shared<LentSave>();
  save->session_id = e.session_id;
  save->kept_first = e.unsaved_rows;
  return save;
}

bool writer_holds(const LentSave& save) { return save.began || (save.texts_let_go && save.handed); }

bool turn_end_save_with_writer(const SessionEntry& e) {
  const std::shared_ptr<LentSave>& lent = e.turn.lent;
  return lent && lent->texts_let_go && !lent->ended.load() && e.turn.steps_waiting.empty();
}

bool lent_save_outwaited(const SessionEntry& e) {
  const std::shared_ptr<LentSave>& lent = e.turn.lent;
  if (!lent) return false;
  std::lock_guard<std::mutex> g(lent->mu);
  // One of texts let go is never taken back before it runs: queued behind another, it is as far past the wait.
  return writer_holds(*lent) && lent->outwaited && !lent->ended.load();
}

void when_lent_save_ends(const std::shared_ptr<LentSave>& save, LentSaveEnd then) {
  if (save) save->on_end = std::move(then);
}

}  // namespace morvet
