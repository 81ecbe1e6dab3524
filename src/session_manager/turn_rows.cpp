// The rows of a turn saved after the rows its chat keeps unsaved: the kept rows, their one save, a turn row's
// save, and what the user is told while rows stay unsaved.
#include "session_manager/turn_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_writes.hpp"

namespace morvet {

namespace {
constexpr const char* kTurnRowsTarget = "morvet_gui_lib::session_manager::turn_rows";

// What the user is told while rows of the chat are kept unsaved: the answer, or else their own message.
std::string unsaved_rows_text(const std::vector<ChatMessageStored>& rows, std::string_view store_text) {
  const bool answer = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.role == "assistant"; });
  return fmt::format("{} could not be saved: {}", answer ? "The answer" : "Your message", store_text);
}

bool unsaved_rows_error(const std::string& message, std::string_view store_text) {
  for (const char* what : {"The answer", "Your message"}) {
    if (message == fmt::format("{} could not be saved: {}", what, store_text)) return true;
  }
  return false;
}

}  // namespace

void mend_kept_rows_error(SessionEntry& e) {
  e.pending_save_error.reset();
  if (e.save_error) {
    if (e.last_error && unsaved_rows_error(e.last_error->message, *e.save_error)) e.last_error.reset();
    e.save_error.reset();
  }
}

std::string kept_rows_failure(const SessionEntry& e, std::string_view otherwise) {
  if (e.pending_save_error) return *e.pending_save_error;
  return e.save_error ? *e.save_error : std::string(otherwise);
}

void keep_unsaved_row(SessionEntry& e, const ChatMessageStored& row, const std::string& store_text) {
  keep_row_in_order(e.unsaved_rows, row);
  e.pending_save_error = store_text;
  note_kept_unsaved();
}

void keep_row_in_order(std::vector<ChatMessageStored>& rows, ChatMessageStored row) {
  auto kept = row_of_id(rows, row.id);
  if (kept != rows.end()) *kept = std::move(row);
  else rows.push_back(std::move(row));
}

Status upsert_session_message(const std::string& session_id, const ChatMessageStored& row) {
  return upsert_message(session_id, row);
}

Status write_rows_in_one(const std::string& session_id, const std::vector<ChatMessageStored>& rows) {
  return update_messages(session_id, [&](std::vector<ChatMessageStored>& journal) -> Result<bool> {
    for (const auto& row : rows) keep_row_in_order(journal, row);
    return true;
  });
}

Status save_rows_a_chat_keeps(const std::string& session_id, std::vector<ChatMessageStored>& rows) {
  if (!rows.empty() && chat_deleted(session_id)) {
    // The chat was deleted: what it kept goes with it, rather than being refused at every pass and named at
    // the exit.
    log::warn(kTurnRowsTarget, "journal: chat {} was deleted; its {} kept row(s) are dropped", session_id, rows.size());
    rows.clear();
  }
  while (!rows.empty()) {
    if (auto st = upsert_session_message(session_id, rows.front()); !st) {
      log::warn(kTurnRowsTarget, "journal save of a kept row failed again session={}: {}", session_id, st.error());
      return st;
    }
    log::info(kTurnRowsTarget, "journal saved a kept {} row session={} chars={}", rows.front().role, session_id,
              rows.front().content.size());
    rows.erase(rows.begin());
  }
  return {};
}

bool kept_rows_save_alone(const SessionEntry& e) {
  return !e.unsaved_rows.empty() && !e.turn.turn_id && !e.turn.lent && e.turn.steps_waiting.empty() &&
         !exit_cut_begun();
}

bool drop_saved_kept_rows(SessionEntry& e, std::span<const ChatMessageStored> saved, const Status& rest) {
  // Only the copies written: a row kept again meanwhile is a newer one, still to be saved.
  for (const auto& row : saved) std::erase(e.unsaved_rows, row);
  if (e.unsaved_rows.empty()) {
    mend_kept_rows_error(e);
    return true;
  }
  if (!rest) e.pending_save_error = rest.error();
  return false;
}

void report_unsaved_answer(SessionEntry& e, const AppHandle& app) {
  if (e.unsaved_rows.empty() || !e.pending_save_error) return;
  const std::string store_text = *std::exchange(e.pending_save_error, std::nullopt);
  const SessionError err{SessionErrorCode::CONNECT_FAILED, unsaved_rows_text(e.unsaved_rows, store_text)};
  e.save_error = store_text;
  e.last_error = err;
  emit_event(app, "session://turn_error",
             Json{{"code", std::string(session_error_code_name(err.code))},
                  {"content", fmt::format("**{}**\n\n{}", session_error_code_name(err.code), err.message)},
                  {"message", err.message},
                  {"messageId", e.unsaved_rows.back().id},
                  {"sessionId", e.session_id}});
}

}  // namespace morvet
