// The prompt task and turn-error reports.
#include "session_manager/prompt_task.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "acp/agent_exit.hpp"
#include "core/growing_text.hpp"
#include "core/logging.hpp"
#include "core/store.hpp"
#include "core/text_util.hpp"
#include "session_manager/agent_calls.hpp"
#include "session_manager/exit_cut_save.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/stream_flush.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/turn_end_saves.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_rows.hpp"
#include "session_manager/turn_texts.hpp"

namespace morvet {

namespace {
constexpr const char* kPromptTarget = "morvet_gui_lib::session_manager::prompt_task";
}  // namespace

std::string clean_turn_error_text(std::string_view message) {
  std::string_view t = trim_unicode(message);
  if (auto p = t.find("; stderr:"); p != std::string_view::npos) t = t.substr(0, p);
  else if (auto q = t.find("stderr:"); q != std::string_view::npos) t = t.substr(0, q);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\x1b' && i + 1 < t.size() && t[i + 1] == '[') {
      size_t j = i + 2;
      while (j < t.size() && !std::isalpha(static_cast<unsigned char>(t[j]))) ++j;
      if (j < t.size()) {
        i = j;
        continue;
      }
      break;  // an unterminated sequence runs to the end
    }
    out.push_back(t[i]);
  }
  return std::string(trim_unicode(out));
}

std::string turn_error_summary(std::string_view message) {
  std::string clean = clean_turn_error_text(message);
  std::string lower = ascii_lower(clean);
  if (lower.find("rpc timeout") != std::string::npos && lower.find("session/prompt") != std::string::npos)
    return "turn_timeout";
  if (lower.find("rpc channel closed") != std::string::npos) return "agent_disconnected";
  if (clean.size() <= 160) return clean;
  return fmt::format("{}…", utf8_cut_bytes(clean, 160));
}

namespace {

// The exit's save of a turn it cuts, its text so far gone out first: the answer as it stands and the row that
// says the turn was cut (in one write once the cut has begun), then the index record. How long the journal's
// save took.
Clock::duration save_exit_cut(SessionEntry& e, const AppHandle& app) {
  emit_session_stream(e, app);
  const Instant began = Clock::now();
  mark_turn_cancelled(e, app);
  const Clock::duration took = Clock::now() - began;
  touch_updated_at(e, true);
  return took;
}

}  // namespace

void cut_turn_for_exit(SessionEntry& e, const AppHandle& app) {
  (void)save_exit_cut(e, app);
  drop_failed_turn(e);
}

namespace {

// The exit's cut of a running turn, its text so far gone out first: its answer as it stood and the row that says
// the turn was cut (`end`) are kept after the rows the entry keeps, all handed to the chat's writer as one write
// (hand_exit_cut), so the chats' cuts are written side by side and none under a table lock. The answer (id, texts
// and the shape the cut writes) stays in the record for the tail its agent still sends.
void cut_turn_keeping_tail(SessionCore& m, SessionEntry& e, const AppHandle& app, Instant tails_end,
                           const ChatMessageStored& end) {
  emit_session_stream(e, app);
  settle_lent_save(e);
  TurnState tail;
  if (answer_streamed(e)) {
    tail.final_save = answer_shape(e);
    ChatMessageStored answer = lend_answer_row(e);
    tail.text = answer.content;
    if (answer.thought) tail.thinking = *answer.thought;
    keep_row_in_order(e.unsaved_rows, std::move(answer));
  }
  keep_row_in_order(e.unsaved_rows, end);
  tail.streaming_message_id = e.turn.streaming_message_id;
  tail.attachments = std::move(e.turn.attachments);
  tail.cut_at_exit = true;
  drop_failed_turn(e);
  e.turn = std::move(tail);
  e.meta.updatedAt = journal_now();
  hand_exit_cut(m, e, e.unsaved_rows, tails_end);
}

// A turn the exit cut, once its write has ended or the tails' end has come: the entry takes the write back (what it
// could not write is told), the turn's end is announced, and the chat shown again.
struct HandedCut {
  std::string id;
  std::shared_ptr<ExitCutSave> cut;
  ChatMessageStored end;
};
void settle_exit_cut(SessionCore& m, const AppHandle& app, const HandedCut& handed) {
  expect_no_table_lock("a wait for a cut turn's write");
  const auto& [id, cut, end] = handed;
  const bool ended = !cut->ticket || cut->ticket->wait_until(cut->tails_end);
  (void)m.with_session_entry(id, [&](SessionEntry& e, SessionTier) {
    // Taken back here, or already by another act of the entry (the pass over kept rows): a failure is told either way.
    if (e.turn.exit_cut == cut) (void)take_back_exit_cut(e);
    report_unsaved_answer(e, app);
  });
  emit_turn_cancelled(app, id, end);
  if (!ended) log::warn(kPromptTarget, "exit: a cut turn's save still runs at the tails' end session={}", id);
  else if (cut->status) log::info(kPromptTarget, "exit: turn cut and saved session={}", id);
  emit_session_refresh(m, app, id);
}

// The sessions whose cut turn is still open.
std::vector<std::string> open_cut_turns(SessionCore& m) {
  std::vector<std::string> ids;
  m.with_live_slot([&](std::optional<SessionEntry>& live) {
    if (live && live->turn.cut_at_exit) ids.push_back(live->session_id);
  });
  tables(m).background.with([&](auto& background) {
    for (const auto& [id, e] : background)
      if (e.turn.cut_at_exit) ids.push_back(id);
  });
  // An entry whose agent ended is out of the tables while it saves its cut turn (bg_events): still open.
  tables(m).kept.with([&](auto& kept) {
    for (const auto& [id, chat] : kept)
      if (chat.saves_after_move > 0) ids.push_back(id);
  });
  return ids;
}

}  // namespace

void take_cut_turn_chunk(SessionEntry& e, bool thought, std::string_view text) {
  append_growing(thought ? e.turn.thinking : e.turn.text, text);
}

bool close_cut_turn(SessionEntry& e, const AppHandle& app) {
  if (!e.turn.cut_at_exit) return false;
  settle_lent_save(e);
  if (!take_back_exit_cut(e)) {
    // The cut's write still runs: a tail written now could land before it. Its rows stay kept and the write stays
    // held, so no pass writes them again beside it.
    log::warn(kPromptTarget, "exit: the cut turn's save still runs; its tail is not saved session={} chars={}",
              e.session_id, e.turn.text.size());
    std::shared_ptr<ExitCutSave> cut = std::move(e.turn.exit_cut);
    reset_turn(e);
    e.turn.exit_cut = std::move(cut);
    return true;
  }
  const size_t chars = e.turn.text.size();
  const bool streamed = !e.turn.text.empty() || !e.turn.thinking.empty() || !e.turn.attachments.empty();
  const bool grown = streamed && (!e.turn.final_save || e.turn.final_save->content != e.turn.text.size() ||
                                  e.turn.final_save->thought != e.turn.thinking.size() ||
                                  e.turn.final_save->attachments != e.turn.attachments);
  if (grown && e.turn.tail_save_by && Clock::now() > *e.turn.tail_save_by) {
    // A write begun now would run into the steps after the turns, or past the deadline: the answer stays as
    // the cut saved it.
    log::warn(kPromptTarget, "exit: no time left to save the tail of a cut turn session={} chars={}", e.session_id,
              chars);
    // What the cut could not write is told here, as the tail's save tells it below.
    report_unsaved_answer(e, app);
  } else {
    persist_streaming_message(e, true, true);
    report_unsaved_answer(e, app);
    log::info(kPromptTarget, "exit: the cut turn closed with its tail session={} chars={}", e.session_id, chars);
  }
  reset_turn(e);
  return true;
}

void close_cut_turns_at_exit(SessionCore& m, const AppHandle& app, std::chrono::milliseconds wait) {
  const Instant until = Clock::now() + wait;
  for (auto ids = open_cut_turns(m); !ids.empty(); ids = open_cut_turns(m)) {
    if (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Their agents have not ended in time: what they sent so far is saved now, and nothing after it.
    for (const auto& id : ids) {
      await_lent_save(m, id, Clock::now());
      bool closed = false;
      (void)m.with_session_entry(id, [&](SessionEntry& e, SessionTier) {
        closed = close_cut_turn(e, app);
        if (closed) log::warn(kPromptTarget, "exit: a cut turn closed before its agent ended session={}", id);
      });
      // Out of the tables, its save after its agent's end (held by the disk) is still under way: the exit
      // goes on without it.
      if (!closed) log::warn(kPromptTarget, "exit: the deadline cut the turns' closing saves session={}", id);
    }
    return;
  }
}

void cut_turns_for_exit(SessionCore& m, const AppHandle& app, std::chrono::milliseconds tails_within) {
  const Instant tails_end = Clock::now() + tails_within;
  note_exit_cut_begun();
  std::vector<std::string> ids;
  const auto in_turn = [](const SessionEntry& e) {
    return e.turn.prompt_in_flight || e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission;
  };
  m.with_live_slot([&](std::optional<SessionEntry>& live) {
    if (live && in_turn(*live)) ids.push_back(live->session_id);
  });
  tables(m).background.with([&](auto& background) {
    for (const auto& [id, e] : background)
      if (in_turn(e)) ids.push_back(id);
  });
  std::vector<HandedCut> cuts;
  for (const auto& id : ids) {
    // The cut saves after the chat's streaming save: an answer's not begun is taken back, one writing waited for
    // with no lock held, never past the time the tails have.
    await_lent_save(m, id, tails_end);
    (void)m.with_session_entry(id, [&](SessionEntry& e, SessionTier) {
      if (!in_turn(e)) return;
      ChatMessageStored end = turn_cancelled_row();
      cut_turn_keeping_tail(m, e, app, tails_end, end);
      // Its agent is being ended: nothing it sends now reopens the turn, and its end finds none to close.
      e.state = SessionState::Disconnected;
      cuts.push_back(HandedCut{id, e.turn.exit_cut, std::move(end)});
    });
  }
  // Each waited for once all are handed over: the chats' writes run side by side.
  for (const auto& handed : cuts) settle_exit_cut(m, app, handed);
}

void drop_failed_turn(SessionEntry& e) {
  reset_turn(e);
  e.plan_request_id.reset();
  e.ask_user_request_id.reset();
}

void emit_turn_error(SessionCore& m, SessionEntry& e, const AppHandle& app, const SessionError& error,
                     std::shared_ptr<LentSave>* lend) {
  // The text streamed before the failure goes out before the failure does.
  emit_session_stream(e, app);
  // Lent, the turn's last save goes to the chat's writer behind a save of the answer it still runs (end_turn_then):
  // waited for here, that save would hold every other chat's look at the tables.
  if (!lend) settle_lent_save(e);
  // The answer as far as it streamed stays the user's: it is saved as it stood and the failure gets a row
  // of its own, instead of the error row taking the answer's place (a failed prompt that overtakes the
  // agent's exit, as at a quit on a slow disk, would otherwise lose the streamed text). What a save still holds
  // counts.
  const bool streamed = !turn_text_so_far(e).empty() || !turn_thinking_so_far(e).empty() || !e.turn.attachments.empty();
  std::string message_id = streamed ? make_uuid_v4() : e.turn.streaming_message_id.value_or(make_uuid_v4());
  std::string code(session_error_code_name(error.code));
  std::string summary = turn_error_summary(error.message);
  std::string content = summary.empty() ? fmt::format("**{}**", code) : fmt::format("**{}**\n\n{}", code, summary);
  ChatMessageStored row;
  row.id = message_id;
  row.role = "assistant";
  row.content = content;
  row.createdAt = journal_now();
  row.isError = true;
  if (lend) {
    // In the chat's writer: on a slow disk the entry's lock would hold every other chat's look at the tables. The
    // turn is reset with the save kept, the first the chat's next save waits for.
    *lend = end_turn_then(m, app, e, row);
    // What it could not save is told once it has ended, also past the act's wait for it.
    hold_chat_for_turn_end_save(m, *lend, app);
    if (!*lend) {
      report_unsaved_answer(e, app);
      touch_updated_at(e, true);
    }
    e.plan_request_id.reset();
    e.ask_user_request_id.reset();
  } else {
    if (streamed) persist_streaming_message(e, true, true);
    if (!save_turn_row(e, row)) report_unsaved_answer(e, app);
    touch_updated_at(e, true);
    drop_failed_turn(e);
  }
  emit_event(app, "session://turn_error",
             Json{{"code", code}, {"content", content}, {"message", summary}, {"messageId", message_id},
                  {"sessionId", e.session_id}});
}

namespace {

// Whether the chat, in whichever tier, keeps `answered` as the prompt its stop cancelled.
bool holds_stopped_prompt(SessionCore& m, const std::string& session_id, const OneShot* answered) {
  bool held = false;
  if (m.with_session_entry(session_id,
                           [&](SessionEntry& e, SessionTier) { held = e.stopped_prompt.get() == answered; }))
    return held;
  tables(m).parked.with([&](auto& parked) {
    const auto it = parked.find(session_id);
    held = it != parked.end() && it->second.stopped_prompt.get() == answered;
  });
  return held;
}

}  // namespace

std::optional<std::string> run_prompt_task(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                                           const std::string& session_id, const std::string& turn_id,
                                           const std::string& text, const std::optional<std::string>& agent_session_id,
                                           const std::shared_ptr<AcpClient>& client, OneShot* answered) {
  // The send's saves and its image step come before the prompt leaves, and can take seconds: a stop or a delete of
  // the chat meanwhile has ended the turn and told the agent a cancel it had nothing to apply to. Sent now, the
  // prompt would run whole at the agent after its turn was stopped.
  bool turn_runs = false;
  m->with_session_entry(session_id, [&](SessionEntry& e, SessionTier) { turn_runs = e.turn.runs(turn_id); });
  if (!turn_runs) {
    log::info(kPromptTarget, "prompt not sent: its turn ended before it left session={} turn={}", session_id, turn_id);
    if (answered) answered->tell();
    return std::nullopt;
  }
  std::expected<void, SessionError> outcome;
  if (!agent_session_id) {
    outcome = std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, "chat has no agent session id (reconnect)"});
  } else if (auto live = live_client(client); !live) {
    outcome = std::unexpected(SessionError{SessionErrorCode::AGENT_CRASHED, live.error()});
  } else {
    // The turn learns its request id before the line leaves, so the reply's completion can name it.
    outcome = live->get().prompt(*agent_session_id, text, [&](uint64_t request_id) {
      m->with_session_entry(session_id, [&](SessionEntry& e, SessionTier) {
        if (e.turn.runs(turn_id)) e.turn.prompt_request_id = request_id;
      });
    });
  }
  // The agent's answer is in, applied after every update it sent before it: a send waiting for it after this turn's
  // stop goes on, whatever the turn's settling still waits for (a slow disk's save).
  if (answered) {
    const bool stopped = holds_stopped_prompt(*m, session_id, answered);
    answered->tell();
    if (stopped) log::info(kPromptTarget, "the agent answered the prompt its stop cancelled session={}", session_id);
  }
  return settle_prompt_outcome(*m, app, session_id, outcome, turn_id);
}

std::optional<std::string> settle_prompt_outcome(SessionCore& m, const AppHandle& app, const std::string& session_id,
                                                 const std::expected<void, SessionError>& outcome,
                                                 const std::optional<std::string>& turn_id) {
  // The turn's end saves after the chat's streaming save: waited for first, with no lock held. One bound for both
  // waits: an error row behind a save that wait ran out on is not waited for as long again.
  const Instant saves_by = Clock::now() + kLentSaveWait;
  await_lent_save(m, session_id, saves_by);
  bool refresh = false;
  std::optional<std::string> ended_process;  // the chat's agent, found ended under the failed turn
  auto other_turn = [&](const SessionEntry& e) {
    if (!turn_id || e.turn.turn_id == turn_id) return false;
    log::debug(kPromptTarget, "prompt outcome of an ended turn ignored session={} turn={}", session_id, *turn_id);
    return true;
  };
  if (outcome) {
    m.with_session_entry(session_id, [&](SessionEntry& e, SessionTier) {
      if (!e.turn.prompt_in_flight || other_turn(e)) return;
      log_emit(LogLevel::Warn, "session", "prompt RPC Ok but prompt_in_flight still true — force-clear (#522)",
               {{"session", session_id}});
      e.turn.prompt_in_flight = false;
      if (!e.turn.deferred_completion) e.turn.deferred_completion = "end_turn";
      refresh = finish_turn(m, e, app).finished();
    });
  } else {
    const SessionError& err = outcome.error();
    std::shared_ptr<LentSave> error_save;
    m.with_session_entry(session_id, [&](SessionEntry& e, SessionTier) {
      if (other_turn(e)) return;
      const bool running = (e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission) &&
                           !e.provider_failure_reported;
      if (running && e.client && !e.client->alive() && !e.process_label.empty() && !agents_ending_for_exit()) {
        // The agent ended under the turn. Its end comes as an event too, after this failure or before it:
        // the turn is closed once, the way that end closes it (its answer and a cut turn's row, saved with
        // no table lock held for a background chat), whichever is told first, and not here under the
        // table's lock.
        ended_process = e.process_label;
        return;
      }
      e.turn.prompt_in_flight = false;
      if (running) {
        if (agents_ending_for_exit()) {
          // The exit ended the agent under the turn: the turn was cut, as when the agent's end is seen
          // before its prompt's failure, and its answer and end row are saved the same way.
          cut_turn_for_exit(e, app);
        } else {
          emit_turn_error(m, e, app, err, &error_save);
        }
        // A reply too long to keep failed only its turn: the agent and the connection go on.
        const bool connected = is_reply_over_line_cap(err.message) && e.client && e.client->alive();
        e.state = connected ? SessionState::Ready : SessionState::Disconnected;
        // The turn's own error row names the failure; the chat itself has none while its agent runs on.
        if (connected) e.last_error.reset();
        else e.last_error = err;
        refresh = true;
      }
    });
    // The turn's task ends once its error row is in the journal.
    run_turn_end_save(m, app, error_save, saves_by);
  }
  if (ended_process) return ended_process;
  if (refresh) emit_session_refresh(m, app, session_id);
  return std::nullopt;
}

}  // namespace morvet
