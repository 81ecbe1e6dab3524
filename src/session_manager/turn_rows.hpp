// The rows of a turn saved after the rows its chat keeps unsaved: the kept rows, their one save, a turn row's
// save, and what the user is told while rows stay unsaved.
#pragma once
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "session_manager/session_core.hpp"
#include "stores/message_row.hpp"

namespace morvet {

// Whether the rows the entry keeps may be saved by a copy written with no table lock held: its chat is idle (no
// turn, nothing lent or waiting for the writer), so nothing of the entry is saved after them meanwhile but what
// its own saves write after saving them again under their ids. The caller holds the entry's table lock.
bool kept_rows_save_alone(const SessionEntry& e);

// After such a copy's write: the rows of `saved` the journal took are no longer kept; what is left keeps the
// failure of `rest`. True when none is left (the failure told at a turn's end is then mended). The caller holds
// the entry's table lock.
bool drop_saved_kept_rows(SessionEntry& e, std::span<const ChatMessageStored> saved, const Status& rest);

// The one save of the rows a chat keeps, whoever keeps them (an entry of the chat, or the chat itself once
// no tier holds one): saved in order, each taken out of `rows` once saved, until one fails; the store's
// text of that failure. A chat deleted in this process has its rows dropped, never written.
Status save_rows_a_chat_keeps(const std::string& session_id, std::vector<ChatMessageStored>& rows);

// `rows` in one write of the journal, each replacing the row under its id or after the rows there, in their order:
// a slow disk spends a single write's time on them.
Status write_rows_in_one(const std::string& session_id, const std::vector<ChatMessageStored>& rows);

// The first of `rows` under `id`, or their end.
template <class Rows>
auto row_of_id(Rows& rows, const std::string& id) {
  return std::find_if(rows.begin(), rows.end(), [&](const ChatMessageStored& r) { return r.id == id; });
}

// Kept in the order of the turn, to be saved before anything newer: a row kept again replaces its copy.
void keep_row_in_order(std::vector<ChatMessageStored>& rows, ChatMessageStored row);

// At a turn's end: when rows of it could not be saved, the session's error (lastError) and the
// turn-error event carry the store's text; the caller holds the entry's table lock.
void report_unsaved_answer(SessionEntry& e, const AppHandle& app);

// Replaces the row with the same id or appends it.
Status upsert_session_message(const std::string& session_id, const ChatMessageStored& row);

// Every row the entry kept is saved: the failure reported at the turn's end is mended.
void mend_kept_rows_error(SessionEntry& e);

// The store's text of the failure that keeps the entry's rows unsaved: this turn's, not yet reported, else the one
// last reported, else `otherwise`.
std::string kept_rows_failure(const SessionEntry& e, std::string_view otherwise = {});

// Keeps `row` unsaved in the entry, in the turn's order, with the store's text of its failure.
void keep_unsaved_row(SessionEntry& e, const ChatMessageStored& row, const std::string& store_text);

}  // namespace morvet
