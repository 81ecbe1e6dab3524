// Sending a turn (with the prior-context transcript), stopping and interjecting.
#include "session_manager/turn.hpp"
#include "session_manager/tables.hpp"

#include "agent_config/prompt_mentions.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "acp/client.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "session_manager/connect.hpp"
#include "session_manager/events.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/host_image_step.hpp"
#include "session_manager/interjections.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/mock_agent.hpp"
#include "session_manager/prior_context.hpp"
#include "session_manager/process.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/stopped_turn_requests.hpp"
#include "session_manager/stream_flush.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/turn_end_saves.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_rows.hpp"
#include "session_manager/turn_texts.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kTurnTarget = "morvet_gui_lib::session_manager::turn";
// How long a deleted chat's agent has to answer its cancelled prompt before it is let go: the grace the
// agents get at the exit.
constexpr std::chrono::milliseconds kDeletedTurnGrace{3000};
// A stop's one bound, over all its waits for the chat's saves: on a disk that never answers it answers by then,
// its rows left with the chat's writer.
constexpr std::chrono::seconds kStopBound{30};
// The part of that bound kept for the stop's own rows: the wait for the save lent before them ends this much
// earlier, and the entry's settling of a write still held takes at most 3.5 s of it.
constexpr std::chrono::seconds kStopOwnRowsShare{5};
// How long a send waits for the agent's answer to a prompt the chat's stop cancelled: an agent winding its turn down
// answers well within it, and one that never answers holds the next turn back no longer.
constexpr std::chrono::seconds kStoppedPromptWait{5};

// Tells its notice once the last copy of it goes: held by a prompt's task, the notice comes however that task ends,
// also when it is never started (the task itself tells it as soon as its request returns).
struct ToldAtEnd {
  explicit ToldAtEnd(std::shared_ptr<OneShot> n) : notice(std::move(n)) {}
  ToldAtEnd(const ToldAtEnd&) = delete;
  ToldAtEnd& operator=(const ToldAtEnd&) = delete;
  ~ToldAtEnd() {
    if (notice) notice->tell();
  }
  std::shared_ptr<OneShot> notice;
};

// A turn begun whose reply has nothing to run on: the entry goes back to where the send found it (the
// user's row stays journaled).
Result<SessionSnapshot> abandon_turn_start(SessionCore& m, const AppHandle& app, const std::string& sid,
                                           const std::string& error) {
  m.with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
    // The user's row lent to the chat's writer is saved (or kept) before the turn is let go: a lent save not
    // begun is never made once its turn is dropped.
    settle_lent_save(e);
    // The turn's rows the journal did not take are shown as its end would show them.
    report_unsaved_answer(e, app);
    reset_turn(e);
    if (e.state == SessionState::Streaming) e.state = SessionState::Ready;
  });
  emit_session_refresh(m, app, sid);
  return fail(error);
}

}  // namespace

bool locale_is_chinese(std::string_view locale) { return locale.size() >= 2 && starts_with(locale, "zh"); }

namespace {

std::string mention_attachments(std::string display, const std::vector<MessageAttachmentStored>& attachments) {
  std::vector<std::string_view> paths;
  for (const auto& a : attachments) paths.emplace_back(a.path);
  return append_file_mentions(std::move(display), paths);
}

}  // namespace

Result<TurnStart> begin_turn(SessionEntry& e, const std::optional<std::string>& requested_session_id,
                             const std::string& text, const std::string& display_text,
                             const std::optional<std::vector<MessageAttachmentStored>>& attachments,
                             bool lend_user_row) {
  if (requested_session_id && *requested_session_id != e.session_id) {
    return fail(fmt::format("CONNECT_FAILED: chat {} lost focus before send — retry", *requested_session_id));
  }
  if (e.turn.prompt_in_flight) {
    return fail(fmt::format("CONNECT_FAILED: chat {} is still running its previous turn", e.session_id));
  }
  // The state machine's own refusal names a transition; the user is told what to do instead.
  switch (e.state) {
    case SessionState::Ready: break;
    case SessionState::Connecting:
      return fail(fmt::format("CONNECT_FAILED: chat {} is still connecting — retry", e.session_id));
    case SessionState::Streaming:
    case SessionState::AwaitingPermission:
      return fail(fmt::format("CONNECT_FAILED: chat {} is still running its previous turn", e.session_id));
    case SessionState::Idle:
    case SessionState::Disconnected:
      return fail(fmt::format("CONNECT_FAILED: chat {} is disconnected — reconnect and retry", e.session_id));
  }
  if (auto st = begin_stream(e); !st) return fail(st.error());

  reset_turn(e);
  e.provider_failure_reported = false;
  e.retry_attempt = 0;
  e.turn.prompt_in_flight = true;
  // Waited for before this turn, or past its bound (await_stopped_prompt).
  e.stopped_prompt.reset();
  e.turn.turn_id = make_uuid_v4();
  e.turn.prompt_settled = std::make_shared<OneShot>();
  e.turn.streaming_message_id = make_uuid_v4();
  e.submitted = true;
  e.last_activity = e.last_progress = Clock::now();

  const std::string trimmed(trim_unicode(text));
  std::string prompt = trimmed;
  if (e.needs_prior_context) {
    // Only the rows the transcript takes are read: the rest of a long journal is never parsed.
    auto rows = load_last_messages(e.session_id, kPriorContextRows,
                                   [](const ChatMessageStored& r) { return prior_context_takes(r.role, r.content); });
    std::vector<TranscriptRow> view;
    view.reserve(rows.size());
    for (const auto& r : rows) view.push_back({r.role, r.content, r.isError});
    if (auto transcript = build_prior_context_transcript(view)) {
      log::info(kTurnTarget, "history bootstrap attached ({} chars) for session {}", transcript->size(), e.session_id);
      prompt = fmt::format("{}\n{}", *transcript, prompt);
    }
    e.needs_prior_context = false;
  }
  if (wants_session_lookup_hint(trimmed)) {
    prompt = fmt::format("{}\n{}", session_lookup_hint(path_text(app_home_dir())), prompt);
  }

  ChatMessageStored row;
  row.id = make_uuid_v4();
  row.role = "user";
  row.content = display_text;
  if (attachments && !attachments->empty()) row.attachments = *attachments;
  row.createdAt = journal_now();
  row.isError = false;
  e.turn.prompt_row_id = row.id;
  // After the rows kept unsaved; kept with them when the journal takes no write now. Lent, it is written with no
  // table lock held: on a slow disk the entry's lock would hold every other chat's look at the tables.
  std::shared_ptr<LentSave> user_row_save;
  if (lend_user_row) {
    user_row_save = lend_turn_row(e, row);
  } else {
    (void)save_turn_row(e, row);
  }

  return TurnStart{e.backend,
                   e.session_id,
                   std::move(prompt),
                   e.meta.agentSessionId,
                   e.client,
                   *e.turn.streaming_message_id,
                   *e.turn.turn_id,
                   std::move(user_row_save),
                   e.turn.prompt_settled};
}

namespace {

// `wait()` with the connect lock let go, when the send holds it, and taken again after: the send's waits for its own
// chat hold no other chat's connect, as a connect lets it go across its own saves.
template <class Wait>
auto with_connect_let_go(ConnectHold& connect_guard, Wait&& wait) {
  struct Retaken {
    ConnectHold& guard;
    bool held;
    ~Retaken() {
      if (held) guard.lock();
    }
  } retaken{connect_guard, connect_guard.owns_lock()};
  if (retaken.held) connect_guard.unlock();
  return wait();
}

// The prompt of a turn the chat's stop cancelled, still unanswered by its agent when a send came to begin the next.
struct StoppedPrompt {
  std::string session_id;
  std::shared_ptr<OneShot> answered;
};

// The agent's answer to the prompt the chat's stop cancelled, applied after all it sent before it: until then what
// the agent sends is the stopped turn's, dropped while no turn runs, and taken into a turn begun now. Waited for with
// the connect lock let go, as across the send's other waits.
void await_stopped_prompt(const StoppedPrompt& stopped, ConnectHold& connect_guard) {
  expect_no_table_lock("a wait for a stopped turn's prompt");
  const bool told = with_connect_let_go(
      connect_guard, [&] { return stopped.answered->wait_until(Clock::now() + kStoppedPromptWait); });
  if (told) return;
  log::warn(kTurnTarget,
            "send: chat {}'s agent has not answered its stopped prompt after {} s; the next turn begins, and what the "
            "agent still sends for the stopped one joins it",
            stopped.session_id, kStoppedPromptWait.count());
}

// The send once the connect lock is held: a session the soft respawn left is reconnected first (the
// reconnect lets the lock go across its waits on the agent). Where the chat's stop left a prompt its agent has not
// answered, other than `waited` (one this send has waited for already), nothing is begun: `wait_first` names it, and
// the caller waits for it and sends again, so the chat's delete, a respawn and another stop meanwhile are looked at
// anew.
Result<SessionSnapshot> send_locked(SessionCore& m, const AppHandle& app, const SendRequest& request,
                                    ConnectHold& connect_guard, const std::shared_ptr<OneShot>& waited,
                                    std::optional<StoppedPrompt>& wait_first) {
  SessionTables& t = tables(m);
  const std::string& text = request.text;
  const std::string& display = *request.display_text;
  // Counted for the chat's delete until the turn has started, which then finds the chat in its turn.
  std::optional<ChatActs::Act> act;
  auto count_act = [&](const std::string& sid) -> Status {
    auto begun = m.chat_acts().begin(sid);
    if (!begun) return fail(begun.error());
    act.emplace(std::move(*begun));
    return {};
  };
  if (request.session_id) {
    if (auto st = count_act(*request.session_id); !st) return fail(st.error());
  }
  {
    std::optional<std::string> respawned;
    t.live.with([&](auto& slot) {
      if (slot && slot->respawned && !slot->client_alive() &&
          (!request.session_id || *request.session_id == slot->session_id))
        respawned = slot->session_id;
    });
    if (respawned) {
      log::info(kTurnTarget, "send reconnects session={} after a soft respawn", *respawned);
      auto snap = connect_session(m, app, std::nullopt, *respawned, std::nullopt, connect_guard);
      if (!snap) return fail(snap.error());
      if (snap->state != SessionState::Ready) {
        return fail(snap->last_error ? snap->last_error->message
                                    : fmt::format("CONNECT_FAILED: chat {} could not reconnect — retry", *respawned));
      }
    }
  }
  if (request.session_id) {
    if (auto st = ensure_promptable(m, app, *request.session_id); !st) return fail(st.error());
  }
  std::string target;
  if (request.session_id) {
    target = *request.session_id;
  } else {
    t.live.with([&](auto& slot) {
      if (slot) target = slot->session_id;
    });
  }
  if (target.empty()) return fail("no active session");
  if (!act) {
    if (auto st = count_act(target); !st) return fail(st.error());
  }

  std::optional<Result<TurnStart>> started;
  // A turn the chat's stop cancelled is looked at in the hold that begins the next one, so a stop made meanwhile is
  // seen.
  const auto begin_in_entry = [&] {
    m.with_session_entry(target, [&](SessionEntry& e, SessionTier) {
      if (e.stopped_prompt != waited && untold(e.stopped_prompt)) wait_first = StoppedPrompt{target, e.stopped_prompt};
      else started = begin_turn(e, request.session_id, text, display, request.attachments, true);
    });
  };
  begin_in_entry();
  if (!started && !wait_first && request.session_id) {
    // Parked since it was looked at (its stop parks a background chat once the stop's saves end): brought back
    // once more, as the look would have.
    if (auto st = ensure_promptable(m, app, target); !st) return fail(st.error());
    begin_in_entry();
  }
  if (wait_first) return fail(fmt::format("chat {}'s stopped turn is still unanswered by its agent", target));
  if (!started) return fail(fmt::format("CONNECT_FAILED: chat {} has no live agent process — reconnect and retry", target));
  if (!*started) return fail(started->error());
  TurnStart turn = std::move(**started);
  // The turn's word that its prompt is over: told by the prompt's task once its request returns, and at the latest
  // once the last holder goes (the task once it has ended, or this send where it starts none).
  auto settled_at_end = std::make_shared<ToldAtEnd>(std::move(turn.prompt_settled));
  const std::shared_ptr<LentSave> user_row_save = turn.user_row_save;
  start_lent_save(m, std::move(turn.user_row_save));
  // The prompt goes to the agent only once the user's row is in the journal: a kill in between would leave a
  // prompt the agent took with no row of it, and a scheduled run judged unstarted at the next start, so fired
  // again. The chat's own wait.
  if (user_row_save) (void)with_connect_let_go(connect_guard, [&] { return await_lent_row(user_row_save); });

  const auto settings = load_settings();
  const bool chinese_texts = locale_is_chinese(settings.locale);
  emit_session_refresh(m, app, target);

  std::shared_ptr<HostImageDescriber> describer = m.image_describer;
  // The description can take seconds over the network: no other chat's connect waits for it.
  with_connect_let_go(connect_guard, [&] {
    run_host_image_step(m, app, target, turn.turn_id, describer, chinese_texts, turn.prompt_text);
  });
  emit_session_refresh(m, app, target);

  auto self = m.shared_from_this();
  if (runs_mock_agent(turn.backend)) {
    auto started = start_mock_reply(m, app, target, turn.prompt_text, turn.streaming_message_id, turn.turn_id);
    if (!started) return abandon_turn_start(m, app, target, started.error());
  } else if (!turn.client) {
    return abandon_turn_start(m, app, target, "ACP client missing");
  } else {
    auto task = [self, app, target, prompt = turn.prompt_text, agent = turn.agent_session_id, client = turn.client,
                 turn_id = turn.turn_id, settled_at_end] {
      // A turn whose agent ended under it is closed by that end, told here or by its own event.
      if (auto ended = run_prompt_task(self, app, target, turn_id, prompt, agent, client, settled_at_end->notice.get()))
        handle_process_exit(self, app, *ended);
    };
    auto started = t.turn_tasks.start("session-turn", target, std::move(task));
    if (!started) return abandon_turn_start(m, app, target, started.error());
  }

  if (auto live = t.live.with([&](auto& slot) -> std::optional<SessionSnapshot> {
        if (slot && slot->session_id == target) return build_runtime_snapshot(*slot);
        return std::nullopt;
      }))
    return *live;
  std::optional<SessionSnapshot> snap = t.background.with([&](auto& background) -> std::optional<SessionSnapshot> {
    auto it = background.find(target);
    if (it != background.end()) return build_runtime_snapshot(it->second);
    return std::nullopt;
  });
  if (snap) return *snap;
  return build_session_snapshot(m);
}

}  // namespace

Result<SessionSnapshot> send_turn(SessionCore& m, const AppHandle& app, SendRequest request) {
  const std::string text(trim_unicode(request.text));
  if (text.empty()) return fail("empty message");
  std::string display;
  if (request.display_text && !trim_unicode(*request.display_text).empty()) {
    display = std::string(trim_unicode(*request.display_text));
  } else {
    display = text;
  }
  if (request.attachments && !request.attachments->empty())
    display = mention_attachments(std::move(display), *request.attachments);
  request.text = text;
  request.display_text = display;
  // A save the chat has still lent (its stop's last rows on a slow disk), or one past an entry it no longer has,
  // is waited for here with no lock held: the new turn's row would otherwise wait for it under the entry's lock,
  // or a parked chat's return under the connect lock.
  ChatRowsClaim claim;
  if (auto target = request.session_id ? request.session_id : tables(m).live.session_id()) {
    await_ended_turn_save(m, *target);
    claim = await_chat_saves(m, *target);
  }
  ConnectHold connect_guard(m.connect_lock());
  // The user's row is in the journal when the send answers (a read of the chat's messages then shows it), and
  // before its prompt goes to the agent. Each stopped prompt waited for is a different one, each within its bound.
  std::shared_ptr<OneShot> waited;
  for (;;) {
    std::optional<StoppedPrompt> wait_first;
    auto sent = send_locked(m, app, request, connect_guard, waited, wait_first);
    if (!wait_first) return sent;
    await_stopped_prompt(*wait_first, connect_guard);
    waited = std::move(wait_first->answered);
  }
}

// ---- stop ----------------------------------------------------------------------------------------

StopRecord stop_entry_turn(SessionCore& m, SessionEntry& e, const AppHandle& app) {
  StopRecord rec;
  rec.plan_request_id = std::exchange(e.plan_request_id, std::nullopt);
  rec.ask_user_request_id = std::exchange(e.ask_user_request_id, std::nullopt);
  const bool active = e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission ||
                      rec.plan_request_id || rec.ask_user_request_id || e.turn.prompt_in_flight ||
                      e.turn.streaming_message_id.has_value() || !e.turn.open_tool_ids.empty();
  // The answer as it stands, with what a save lent to the chat's writer holds: a stopped turn's own saves settle
  // that save (end_turn_then) and go to the writer after whatever it is writing now. With no turn to stop, the save
  // its end left to the writer (behind one a slow disk still holds) stays the writer's: settled here, it would be
  // waited for under the entry's lock and its rows written again beside it.
  std::shared_ptr<LentSave> left_to_writer;
  if (!active) {
    take_back_lent_save(e);
    if (turn_end_save_with_writer(e)) left_to_writer = e.turn.lent;
    else settle_lent_save(e);
  }
  const std::string partial(trim_unicode(turn_text_so_far(e)));
  if (active) {
    // The turn's last text goes out before the marker that says it was stopped.
    emit_session_stream(e, app);
    std::string content = partial.empty()
                              ? std::string("turn_cancelled|user_stop")
                              : fmt::format("turn_cancelled|user_stop|partial:{}", utf8_first_chars(partial, 200));
    ChatMessageStored row;
    row.id = make_uuid_v4();
    row.role = "tool";
    row.content = content;
    row.createdAt = journal_now();
    row.isError = false;
    row.marker = "turn_cancelled";
    rec.marker = std::move(row);
    if (e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission) e.state = SessionState::Ready;
  }
  // A permission prompt still open is answered "cancelled" by the stop, so nothing is left allowed later.
  if (e.permission_request_id) {
    rec.permission_request_id = std::exchange(e.permission_request_id, std::nullopt);
    e.pending_permission_request.reset();
    e.pending_permission_tool.reset();
    e.pending_permission_scope_key.reset();
  }
  // The agent may still send the stopped turn's last words before it answers the cancelled prompt: the chat's next
  // send waits for that answer, so none of them joins the next turn.
  if (e.turn.prompt_in_flight && untold(e.turn.prompt_settled)) e.stopped_prompt = e.turn.prompt_settled;
  // The answer's last save and the marker after it go to the chat's writer: on a slow disk the entry's lock would
  // hold every other chat's look at the tables for both writes.
  rec.saves = end_turn_then(m, app, e, rec.marker);
  if (left_to_writer) e.turn.lent = std::move(left_to_writer);
  if (rec.marker && !rec.saves) report_unsaved_answer(e, app);
  rec.agent_session_id = e.meta.agentSessionId;
  rec.client = e.client;
  return rec;
}

void tell_agent_turn_stopped(const StopRecord& rec) {
  if (!rec.client) return;
  const auto cancel = [&](TurnRequestKind kind, const std::optional<uint64_t>& id, const char* what) {
    if (!id) return;
    if (auto st = cancel_turn_request(*rec.client, kind, *id); !st)
      log::warn(kTurnTarget, "stop: cancel {} id={} failed: {}", what, *id, st.error());
  };
  cancel(TurnRequestKind::Question, rec.ask_user_request_id, "ask_user");
  cancel(TurnRequestKind::PlanReview, rec.plan_request_id, "plan");
  cancel(TurnRequestKind::Permission, rec.permission_request_id, "permission");
  if (rec.agent_session_id) (void)rec.client->send_session_cancel(*rec.agent_session_id);
  else (void)rec.client->cancel();
}

Result<SessionSnapshot> stop_session_turn(SessionCore& m, const AppHandle& app, std::optional<std::string> session_id) {
  std::string sid;
  if (session_id) {
    sid = *session_id;
  } else {
    tables(m).live.with([&](auto& slot) {
      if (slot) sid = slot->session_id;
    });
  }
  if (sid.empty()) return fail("no active session");
  std::optional<StopRecord> rec;
  const Instant deadline = Clock::now() + kStopBound;
  // The stop saves the answer and its marker after the chat's streaming save: waited for with no lock held.
  await_lent_save(m, sid, deadline - kStopOwnRowsShare);
  m.with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
    rec = stop_entry_turn(m, e, app);
    // The chat's next entry, should this one be parked or let go before the saves end, waits for them. What they
    // could not save is told once they have ended, also past the stop's bound, or gone behind by a later act.
    hold_chat_for_turn_end_save(m, rec->saves, app);
  });
  if (!rec) return fail("no active session");
  // The window marks the turn stopped at once: neither the agent's answer to the cancel nor a slow disk's
  // saves hold the mark back.
  if (rec->marker) {
    emit_event(app, "session://turn_marker",
               Json{{"content", rec->marker->content},
                    {"marker", "turn_cancelled"},
                    {"messageId", rec->marker->id},
                    {"reason", "user_stop"},
                    {"sessionId", sid}});
  }
  tell_agent_turn_stopped(*rec);
  // The stop answers once its rows are in the journal, waited for with no lock held, or at its bound.
  if (!run_turn_end_save(m, app, rec->saves, deadline))
    log::warn(kTurnTarget,
              "stop: chat {}'s last rows are still being saved after {} s; the stop answers, and the rows are kept "
              "until the disk takes them",
              sid, kStopBound.count());
  if (rec->ask_user_request_id) {
    emit_event(app, "session://ask_user_cleared", Json{{"reason", "user_stop"}, {"sessionId", sid}});
  }
  // Told while the chat is still in its tier: a background chat the stop parks is in none after it, and
  // its last word would stay the "streaming" of its demotion.
  emit_session_refresh(m, app, sid);
  park_background_session(m, sid);
  return build_session_snapshot(m);
}

// ---- a deleted chat's turn ----------------------------------------------------------------------

std::optional<DeletedTurnAgent> take_out_deleted_turn(SessionCore& m, const AppHandle& app,
                                                      const std::string& session_id) {
  SessionTables& t = tables(m);
  std::optional<SessionEntry> taken;
  bool was_live = false;
  // The live slot first, then the background table, each under its own lock (the background table is not
  // held while a stuck save holds the slot). Once the chat's own connects and sends are over, its entry
  // can only go from the slot to the table, under both their locks, never back: it is found either way.
  // Its agent leaves the tiers for the delete's transit in the same move, until it is let go.
  t.tier_moves.with([&](TierMovesState&) {
    t.live.with([&](auto& slot) {
      if (!slot || slot->session_id != session_id || !session_is_busy(*slot)) return;
      taken = std::move(*slot);
      slot.reset();
      was_live = true;
    });
    if (!taken) {
      t.background.with([&](auto& background) {
        auto it = background.find(session_id);
        if (it == background.end() || !session_is_busy(it->second)) return;
        taken = std::move(it->second);
        background.erase(it);
      });
    }
    if (taken) hold_in_transit(m, taken->client, taken->process_label, true);
  });
  if (!taken) return std::nullopt;
  // Out of every tier: what the turn's task, its events and its flush do from now on finds no chat, and
  // the rows it kept unsaved go with it.
  DeletedTurnAgent agent;
  agent.session_id = session_id;
  StopRecord& rec = agent.rec;
  rec.ask_user_request_id = taken->ask_user_request_id;
  rec.plan_request_id = taken->plan_request_id;
  rec.permission_request_id = taken->permission_request_id;
  rec.agent_session_id = taken->meta.agentSessionId;
  rec.client = taken->client;
  agent.label = taken->process_label;
  taken.reset();
  tell_agent_turn_stopped(rec);
  log::info(kTurnTarget, "deleted chat: turn cancelled session={}", session_id);
  if (was_live) emit_live_state_in_order(m, app);
  if (!rec.client) return std::nullopt;
  return agent;
}

void let_deleted_turn_agent_go(SessionCore& m, const DeletedTurnAgent& agent, std::stop_token stop) {
  const StopRecord& rec = agent.rec;
  const auto until = Clock::now() + kDeletedTurnGrace;
  while (!stop.stop_requested() && Clock::now() < until && rec.client->alive() && rec.client->pending_count() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tables(m).tier_moves.with([&](TierMovesState&) {
    leave_transit(m, rec.client);
    release_process(m, rec.client, agent.label, agent.session_id, rec.agent_session_id);
  });
}

// ---- interjection --------------------------------------------------------------------------------

Result<InterjectionTarget> check_interjection_turn(const SessionEntry& e) {
  if (!e.turn.prompt_in_flight && e.state != SessionState::Streaming)
    return fail("interjection requires a streaming turn");
  if (!e.turn.turn_id) return fail("interjection requires an active turn");
  return InterjectionTarget{e.backend, e.session_id, *e.turn.turn_id, e.meta.agentSessionId, e.client};
}

Result<SessionSnapshot> interject_turn(SessionCore& m, const AppHandle& app, InterjectRequest request) {
  SessionTables& t = tables(m);
  const std::string text(trim_unicode(request.text));
  if (text.empty()) return fail("empty interjection");
  std::string display = request.display_text && !trim_unicode(*request.display_text).empty()
                            ? std::string(trim_unicode(*request.display_text))
                            : text;
  if (request.attachments && !request.attachments->empty()) display = mention_attachments(std::move(display), *request.attachments);

  std::string sid;
  if (request.session_id) {
    sid = *request.session_id;
  } else {
    auto live = t.live.session_id();
    if (!live) return fail("no active session");
    sid = *live;
  }
  std::optional<Result<InterjectionTarget>> checked;
  std::optional<uint64_t> plan_id, ask_id;
  bool found = m.with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
    checked = check_interjection_turn(e);
    if (*checked) {
      plan_id = std::exchange(e.plan_request_id, std::nullopt);
      ask_id = std::exchange(e.ask_user_request_id, std::nullopt);
    }
  });
  if (!found) return fail(fmt::format("interjection: chat {} is not active", sid));
  if (!*checked) return fail(checked->error());
  InterjectionTarget target = std::move(**checked);

  if (!runs_mock_agent(target.backend)) {
    if (!target.client) return fail("ACP client missing");
    if (ask_id) {
      if (auto st = cancel_turn_request(*target.client, TurnRequestKind::Question, *ask_id); !st) {
        log::warn(kTurnTarget, "interject: auto-cancel ask_user id={} failed: {}", *ask_id, st.error());
      }
      emit_event(app, "session://ask_user_cleared", Json{{"reason", "interject"}, {"sessionId", target.session_id}});
    }
    if (plan_id) {
      if (auto st = cancel_turn_request(*target.client, TurnRequestKind::PlanReview, *plan_id); !st) {
        log::warn(kTurnTarget, "interject: auto-cancel plan id={} failed: {}", *plan_id, st.error());
      }
    }
    if (!target.agent_session_id) return fail("interjection: chat has no agent session id (reconnect)");
    auto reply =
        target.client->request("_z.od/interject", Json{{"sessionId", *target.agent_session_id}, {"text", text}},
                               static_cast<uint32_t>(m.timings().interject_timeout.count()));
    if (!reply) return fail(fmt::format("_z.od/interject: {}", reply.error()));
  }

  ChatMessageStored row;
  row.id = make_uuid_v4();
  row.role = "user";
  row.content = display;
  if (request.attachments && !request.attachments->empty()) row.attachments = *request.attachments;
  row.createdAt = journal_now();
  row.isError = false;
  row.marker = "interjection";

  std::optional<Result<std::shared_ptr<LentSave>>> appended;
  // One bound for the act's waits: its row behind a save the first wait ran out on is not waited for as long again.
  const Instant saves_by = Clock::now() + kLentSaveWait;
  await_lent_save(m, target.session_id, saves_by);
  m.with_session_entry(target.session_id, [&](SessionEntry& e, SessionTier) {
    appended = append_interjection(m, e, app, row, target.session_id, target.turn_id);
  });
  if (!appended) return fail("interjection turn is no longer active");
  if (!*appended) return fail(appended->error());
  // The interjection answers once its row is in the journal, waited for with no lock held.
  std::shared_ptr<LentSave> save = **appended;
  start_lent_save(m, save);
  await_lent_row(save, saves_by);
  return build_session_snapshot(m);
}

}  // namespace morvet
