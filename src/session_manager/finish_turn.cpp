// Turn finish: the checks that hold a turn open, orphan healing, the empty-run signal and the per-turn reset.
#include "session_manager/finish_turn.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "session_manager/stream_batch.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/turn_end_saves.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_rows.hpp"
#include "session_manager/turn_texts.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

namespace {

constexpr const char* kSessionTarget = "session";
constexpr const char* kStreamTarget = "morvet_gui_lib::session_manager::stream";

bool is_step_terminal(std::string_view status) {
  std::string s = ascii_lower(status);
  for (const char* t : {"completed", "complete", "cancelled", "canceled", "rejected", "error", "failed"}) {
    if (s == t) return true;
  }
  return false;
}

// Ids of tool-step rows whose recorded status is terminal.
std::set<std::string> terminal_tool_ids(const std::vector<ChatMessageStored>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) {
    if (r.role != "tool" || !starts_with(r.id, "tool-") || !starts_with(r.content, "tool_step|")) continue;
    std::string_view rest = std::string_view(r.content).substr(10);
    std::string_view status = rest.substr(0, rest.find('|'));
    if (is_step_terminal(status)) out.insert(r.id.substr(5));
  }
  return out;
}

bool nonblank_user_row(const ChatMessageStored& r) { return r.role == "user" && !trim_unicode(r.content).empty(); }

bool assistant_reply_row(const ChatMessageStored& r) {
  return r.role == "assistant" && !r.isError && !trim_unicode(r.content).empty();
}

// Whether an assistant reply follows the last non-blank user row of `rows`, a journal's last rows from that
// user row on.
bool journal_suppresses_empty_run(const std::vector<ChatMessageStored>& rows) {
  for (size_t i = rows.size(); i-- > 0;) {
    if (nonblank_user_row(rows[i])) {
      for (size_t k = i + 1; k < rows.size(); ++k) {
        if (assistant_reply_row(rows[k])) return true;
      }
      return false;
    }
  }
  return false;
}

// The journal's rows a step of the running turn can be among: from the turn's prompt row on, read from the
// journal's end. The whole journal when that row may not be there (the turn has none, or the chat keeps rows the
// journal refused): looked for from the end, a row that is not there costs a read of the whole file, slower than
// the whole read.
std::vector<ChatMessageStored> rows_of_running_turn(const SessionEntry& e) {
  if (!e.turn.prompt_row_id || !e.unsaved_rows.empty()) return load_messages(e.session_id);
  const std::string& prompt = *e.turn.prompt_row_id;
  return load_last_messages(e.session_id, 1, [&](const ChatMessageStored& r) { return r.id == prompt; });
}

// Whether a save of the entry's chat is lent or with the chat's writer and not ended: a read of its journal now
// would wait for the journal's lock that save holds.
bool chat_save_under_way(SessionCore& m, const SessionEntry& e) {
  if (lent_save_writing(e)) return true;
  const std::shared_ptr<JournalTicket> last = tables(m).journal_writers.last_of(e.session_id);
  return last && !last->done();
}

// A look at the chat's journal under the entry's table lock: the rows `read` gives, or none while a save of the chat
// is under way, as for a journal that cannot be read. That save holds the journal's lock, and the read would wait
// for it (on a disk that does not answer, 3 s, then read without it) while every other chat's look at the tables
// waits on this one.
std::vector<ChatMessageStored> look_at_journal(SessionCore& m, const SessionEntry& e, std::string_view what,
                                               const std::function<std::vector<ChatMessageStored>()>& read) {
  if (!chat_save_under_way(m, e)) return read();
  log::info(kSessionTarget, "journal: a save of the chat is under way; {} is judged without it session={}", what,
            e.session_id);
  return {};
}

}  // namespace

void heal_orphan_tool_ids(SessionCore& m, SessionEntry& e, Instant now) {
  if (e.turn.open_tool_ids.empty()) return;
  // The turn's end and the stall watch hold the entry's lock here: a long chat read whole would hold every other
  // chat's look at the tables as long. Beside a save of the chat the journal is looked at by the next heal; the
  // turn's end clears what is left open.
  const std::set<std::string> terminal =
      terminal_tool_ids(look_at_journal(m, e, "the orphan heal", [&] { return rows_of_running_turn(e); }));
  std::vector<std::string> prune;
  for (const auto& id : e.turn.open_tool_ids) {
    if (terminal.count(id)) {
      prune.push_back(id);
      continue;
    }
    auto it = e.turn.tool_started_at.find(id);
    Instant since = it != e.turn.tool_started_at.end() ? it->second : e.last_progress;
    if (now >= since && now - since >= kOrphanToolAge) prune.push_back(id);
  }
  for (const auto& id : prune) {
    if (terminal.count(id)) e.turn.tools_seen.insert(id);
    e.turn.open_tool_ids.erase(id);
    e.turn.tool_started_at.erase(id);
    log_emit(LogLevel::Info, kSessionTarget, "pruned orphan open_tool_id (stall heal)",
             {{"session", e.session_id}, {"tool_id", id}});
  }
}

bool journal_has_assistant_reply(SessionCore& m, const SessionEntry& e) {
  // From the journal's end back to the last reply: a long chat is not read whole under its entry's lock.
  const auto rows = look_at_journal(m, e, "the stall's look for an answer",
                                    [&] { return load_last_messages(e.session_id, 1, assistant_reply_row); });
  return std::any_of(rows.begin(), rows.end(), assistant_reply_row);
}

TurnFinish finish_turn(SessionCore& m, SessionEntry& e, const AppHandle& app) {
  if (!e.turn.deferred_completion) return {};
  const std::string stop_reason = *e.turn.deferred_completion;
  if (e.turn.prompt_in_flight) return {};
  heal_orphan_tool_ids(m, e, Clock::now());
  if (e.state == SessionState::AwaitingPermission || e.plan_request_id || e.ask_user_request_id) return {};

  if (!e.turn.open_tool_ids.empty()) {
    log_emit(LogLevel::Warn, kSessionTarget, "force-clear open_tool_ids after authoritative prompt complete (#453)",
             {{"session", e.session_id}, {"open_tools", std::to_string(e.turn.open_tool_ids.size())}});
    e.turn.tools_seen.insert(e.turn.open_tool_ids.begin(), e.turn.open_tool_ids.end());
    e.turn.open_tool_ids.clear();
    e.turn.tool_started_at.clear();
  }

  const std::string mode = e.mode.value_or("agent");
  TurnFinish result{TurnFinish::Kind::Finished, std::nullopt};
  const bool candidate = e.turn.tool_call_events == 0 && turn_text_blank(e) && !e.turn.output_seen && mode != "ask" &&
                         !e.provider_failure_reported && stop_reason != "stop" && stop_reason != "cancelled";
  if (candidate) {
    // The journal's rows from its last non-blank user row on, read from its end: the turn's end holds the
    // entry's lock, and a long chat read whole would hold every other chat's look at the tables as long.
    if (journal_suppresses_empty_run(look_at_journal(
            m, e, "the empty-run look", [&] { return load_last_messages(e.session_id, 1, nonblank_user_row); }))) {
      if (log_enabled(LogLevel::Debug, kSessionTarget))
        log_emit(LogLevel::Debug, kSessionTarget, "empty-run suppressed: journal already has assistant after last user",
                 {{"session", e.session_id}});
    } else {
      result = TurnFinish{TurnFinish::Kind::FinishedEmpty, EmptyRunInfo{e.session_id, stop_reason, mode}};
    }
  }

  close_turn(m, e, app);
  log::info(kStreamTarget, "acp turn finished after deferred prompt_complete stop={}", stop_reason);
  return result;
}

void close_turn(SessionCore& m, SessionEntry& e, const AppHandle& app) {
  if (e.turn.pending_stream) {
    e.turn.pending_stream->done = true;
    emit_session_stream(e.turn.pending_stream, e.session_id, app);
  }
  // Past the act's wait for a save of the answer still writing, or with steps still waiting, its last saves go to
  // the chat's writer behind that one: waited for here, and then made here, they would hold every other chat's look
  // at the tables as long. Behind rows a save could not write, the answer is kept after them, not written here.
  if (!end_turn_behind_writer(m, app, e)) {
    if (!keep_turn_end_behind_kept_rows(e)) persist_streaming_message(e, true, false);
    report_unsaved_answer(e, app);
    reset_turn(e);
  }
  if (e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission) e.state = SessionState::Ready;
}

bool prompt_complete_is_current(const SessionEntry& e, const AcpEvent::PromptComplete& ev) {
  if (!e.turn.prompt_in_flight) return false;
  if (!ev.from_reply || ev.request_id == 0) return true;
  return e.turn.prompt_request_id == ev.request_id;
}

void emit_turn_empty_run(const AppHandle& app, const std::optional<EmptyRunInfo>& info) {
  if (!info) return;
  log_emit(LogLevel::Info, kSessionTarget,
           "turn ended with no assistant body and zero tool calls (soft empty-run signal)",
           {{"session", info->session_id}, {"stop_reason", info->stop_reason}, {"mode", info->mode}});
  Json payload = Json::object();
  payload["mode"] = info->mode;
  payload["sessionId"] = info->session_id;
  payload["stopReason"] = info->stop_reason;
  payload["toolCount"] = 0;
  emit_event(app, "session://turn_empty_run", payload);
}

ChatMessageStored turn_cancelled_row() {
  ChatMessageStored row;
  row.id = make_uuid_v4();
  row.role = "tool";
  row.content = "turn_cancelled|agent_exit";
  row.createdAt = utc_now();
  row.isError = true;
  row.marker = "turn_cancelled";
  return row;
}

void emit_turn_cancelled(const AppHandle& app, const std::string& session_id, const ChatMessageStored& row) {
  Json j = Json::object();
  j["content"] = row.content;
  j["marker"] = "turn_cancelled";
  j["messageId"] = row.id;
  j["reason"] = "agent_exit";
  j["sessionId"] = session_id;
  emit_event(app, "session://turn_marker", j);
}

void mark_turn_cancelled(SessionEntry& e, const AppHandle& app) {
  const ChatMessageStored row = turn_cancelled_row();
  // At the quit every write's time comes out of the exit's deadline: the answer and its end go in one.
  bool saved = false;
  if (exit_cut_begun()) {
    saved = save_cut_turn(e, row);
  } else {
    persist_streaming_message(e, false, true);
    saved = save_turn_row(e, row);
  }
  if (!saved) report_unsaved_answer(e, app);
  emit_turn_cancelled(app, e.session_id, row);
}

}  // namespace morvet
