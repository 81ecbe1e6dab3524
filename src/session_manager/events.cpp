// Live session events: routing, and applying every agent event to the live session.
#include "session_manager/events.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/tables.hpp"

#include <fmt/format.h>

#include "acp/client.hpp"
#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/thread_registry.hpp"
#include "core/time_format.hpp"
#include "permissions/auto_review.hpp"
#include "permissions/tool_decision.hpp"
#include "permissions/tool_ledger.hpp"
#include "session_manager/agent_requests.hpp"
#include "session_manager/bg_events.hpp"
#include "session_manager/event_payloads.hpp"
#include "session_manager/events_failures.hpp"
#include "session_manager/events_tools.hpp"
#include "session_manager/exit_cut_save.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/permission_decision.hpp"
#include "session_manager/permission_prompt.hpp"
#include "session_manager/plan_chrome.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/routed_entry.hpp"
#include "session_manager/stopped_turn_requests.hpp"
#include "session_manager/stream_flush.hpp"
#include "session_manager/tool_classify.hpp"
#include "session_manager/tool_classify_ledger.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/tool_normalize.hpp"
#include "session_manager/turn_end_saves.hpp"
#include "session_manager/turn_journal.hpp"
#include "stores/compaction_marker.hpp"
#include "stores/redact.hpp"

namespace morvet {

// The points a test program steps in at (session_manager/event_hooks_seam.cpp, built into the tests
// alone): weak, so in the app, which links no seam, each is a test of a constant address and nothing more.
[[gnu::weak]] void before_agent_event_of_tests(const AcpEvent& event);
[[gnu::weak]] void chunk_routed_of_tests(const ApplyTarget& target);

namespace {

constexpr const char* kEventsTarget = "morvet_gui_lib::session_manager::events";

// How many times an event is routed again when the entry it was routed to has moved meanwhile.
constexpr int kRouteTries = 8;

void touch_events(SessionEntry& e) {
  e.last_activity = e.last_progress = Clock::now();
  e.turn.last_stall_notice.reset();
}

bool logged_when_dropped(const AcpEvent& ev) {
  return ev.is<AcpEvent::MessageChunk>() || ev.is<AcpEvent::ToolCall>() || ev.is<AcpEvent::TaskReleased>() ||
         ev.is<AcpEvent::Plan>() || ev.is<AcpEvent::AskUser>() || ev.is<AcpEvent::PermissionRequest>() ||
         ev.is<AcpEvent::PromptComplete>() || ev.is<AcpEvent::AgentError>() || ev.is<AcpEvent::AgentExited>();
}

// ---- state, stream, prompt_complete ----

void apply_state(SessionCore& m, RoutedLive& live, const AppHandle& app, const AcpEvent::SessionReady& ev) {
  live.with([&](auto& slot) {
    if (slot) {
      slot->backend = ev.backend;
      if (ev.agent_session_id) slot->meta.agentSessionId = ev.agent_session_id;
      if (ev.model_id) slot->model_id = ev.model_id;
    }
  });
  emit_live_state_in_order(m, app);
}

// A chunk for the live entry of chat `sid` on process `label`; false (the chunk untouched) when the slot no
// longer holds that entry (it moved between the routing and here), so that the chunk is routed again: applied
// to whatever the slot holds now, it went to another chat's turn or was dropped.
bool apply_stream(const std::shared_ptr<SessionCore>& m, const AppHandle& app, AcpEvent::MessageChunk& ev,
                  const std::string& sid, const std::string& label) {
  std::optional<std::pair<std::string, uint64_t>> flush;
  std::shared_ptr<LentSave> lent;
  bool moved = false;
  if (!tables(*m).live.with([&](auto& slot) {
        if (!slot || slot->session_id != sid || slot->process_label != label) {
          moved = true;
          return false;
        }
        SessionEntry& e = *slot;
        if (!e.turn.prompt_in_flight) {
          if (e.turn.cut_at_exit) {
            take_cut_turn_chunk(e, ev.thought, ev.text);
            return false;
          }
          log::debug(kEventsTarget, "acp stream dropped: no prompt in flight (fsm={}) — replay",
                     session_state_name(e.state));
          return false;
        }
        if (e.state == SessionState::Ready) {
          e.state = SessionState::Streaming;
          log::info(kEventsTarget, "acp turn re-opened: chunk after early prompt_complete sid={}", e.session_id);
        }
        touch_events(e);
        if (apply_stream_chunk(e, app, ev.thought, ev.message_id, ev.text, ev.end_of_message, &lent)) {
          flush.emplace(e.session_id, e.flush_generation);
        }
        return true;
      }))
    return !moved;
  start_lent_save(*m, std::move(lent));
  if (flush) schedule_stream_flush(m, app, flush->first, flush->second);
  return true;
}

void apply_prompt_complete(SessionCore& m, RoutedLive& live, const AppHandle& app, const AcpEvent::PromptComplete& ev) {
  std::optional<EmptyRunInfo> empty;
  if (!live.with([&](auto& slot) {
        if (slot && !prompt_complete_is_current(*slot, ev)) {
          log::debug(kEventsTarget,
                     "acp prompt_complete ignored: ends no running turn stop={} request={} from_reply={}",
                     ev.stop_reason, ev.request_id, ev.from_reply);
          return false;
        }
        if (slot) {
          SessionEntry& e = *slot;
          emit_session_stream(e, app);
          touch_events(e);
          if (ev.from_reply) e.turn.prompt_in_flight = false;
          e.turn.deferred_completion = ev.stop_reason;
          TurnFinish r = finish_turn(m, e, app);
          if (!r.finished()) {
            log::info(kEventsTarget, "acp prompt_complete deferred stop={} tools={} perm={} plan={} ask={}",
                      ev.stop_reason, e.turn.open_tool_ids.size(), e.state == SessionState::AwaitingPermission,
                      e.plan_request_id.has_value(), e.ask_user_request_id.has_value());
          }
          empty = r.empty_run;
        }
        return true;
      }))
    return;
  emit_live_state_in_order(m, app);
  emit_turn_empty_run(app, empty);
}

// ---- tool calls ----

void apply_tool_call(SessionCore& m, RoutedLive& live, const AppHandle& app, const AcpEvent::ToolCall& ev) {
  std::string sid, turn_id;
  std::optional<std::string> project;
  if (!live.with([&](auto& slot) {
        if (!slot) return false;
        if (!slot->turn.prompt_in_flight) {
          log::debug(kEventsTarget, "acp tool_call dropped: no prompt in flight (replay) id={} status={}",
                     ev.tool_call_id, ev.status);
          return false;
        }
        sid = slot->session_id;
        turn_id = slot->turn.turn_id.value_or("");
        project = slot->project_path;
        return true;
      }))
    return;
  // Each later look takes the call into this turn only: a stop between the looks has ended it and saved its marker,
  // so a step journaled then would land after the marker, and a tool opened then would hold the chat busy.
  bool turn_ended = false;
  const auto in_turn = [&](const SessionEntry& e) {
    if (!e.turn.runs(turn_id)) turn_ended = true;
    return !turn_ended;
  };

  ResolvedToolIdentity id = resolve_tool_identity(tables(m).tool_identities, sid, ev.tool_call_id, ev.kind, ev.title);
  NormalizedTool norm = normalize_tool_kind_and_title(ev.update, id.title, id.name);
  const bool may_name_media = tool_output_may_name_media(id.meta_tool_name, norm.kind, norm.title, ev.update);
  std::optional<std::string> structured, output_ref;
  if (ev.status == "completed") {
    structured = structured_media_ref(ev.update);
    if (!structured && may_name_media) output_ref = output_text_media_ref(ev.update);
  }
  std::optional<std::string> media_path = structured ? structured : output_ref;
  const EditTexts edits = edit_before_after(ev.update);
  std::optional<std::string> resolved_structured;
  if (structured) resolved_structured = resolve_media_ref(*structured, project, true);
  std::optional<std::string> generated = pick_generated_media(resolved_structured, output_ref, project);

  if (generated) {
    CanonicalMediaPath c = canonical_tool_path(*generated);
    std::string msg_id, live_sid = sid;
    live.with([&](auto& slot) {
      if (slot && in_turn(*slot)) {
        SessionEntry& e = *slot;
        touch_events(e);
        if (!attachments_contain_path(e.turn.attachments, c.path))
          e.turn.attachments.push_back({c.path, c.name, false});
        live_sid = e.session_id;
        msg_id = e.turn.streaming_message_id.value_or("");
      }
    });
    Json j = Json::object();
    j["kind"] = is_video_path(c.path) ? "video" : "image";
    j["messageId"] = msg_id;
    j["name"] = c.name;
    j["path"] = c.path;
    j["sessionId"] = live_sid;
    j["toolCallId"] = ev.tool_call_id;
    emit_event(app, "session://generated_image", j);
  } else {
    std::optional<std::string> shown_path = media_path ? media_path : extract_tool_target(ev.update).target;
    if (shown_path && shown_path->empty()) shown_path.reset();
    if (auto media = path_attachment_ref(shown_path, project)) {
      CanonicalMediaPath c = canonical_tool_path(*media);
      live.with([&](auto& slot) {
        if (slot && in_turn(*slot) && !attachments_contain_path(slot->turn.attachments, c.path))
          slot->turn.attachments.push_back({c.path, c.name, false});
      });
    }
  }

  bool started = false, already_finished = false;
  std::optional<EmptyRunInfo> empty;
  live.with([&](auto& slot) {
    if (slot && in_turn(*slot)) {
      SessionEntry& e = *slot;
      touch_events(e);
      if (!ev.tool_call_id.empty()) {
        already_finished = tool_id_finished(e.turn.tools_seen, ev.tool_call_id);
        started = track_tool_status(ToolSets{e.turn.open_tool_ids, e.turn.tool_started_at, e.turn.tools_seen},
                                    ev.tool_call_id, ev.status);
      }
      if (e.turn.tool_call_events < UINT32_MAX) ++e.turn.tool_call_events;
      empty = finish_turn(m, e, app).empty_run;
      sid = e.session_id;
      project = e.project_path;
    }
  });
  emit_turn_empty_run(app, empty);

  ToolCardValues v = derive_tool_card(m, sid, ev, media_path, true);
  if (!sid.empty()) {
    std::optional<std::string> summary = !v.title_shown.empty() ? std::optional<std::string>(v.title_shown)
                                         : v.detail                ? v.detail
                                                                   : v.path;
    feed_tool_ledger(sid, project, ledger_tool_name(ev), ev.status, summary, started, already_finished);
  }
  // In the turn's order under the entry's lock (the live slot's lock was let go above: the session may have
  // moved to the background meanwhile), and written by the chat's writer once that lock is let go. Taken into the
  // turn before it is shown: what the user does on seeing it (an interjection, a stop) lands after it.
  std::shared_ptr<LentSave> step_save;
  if (!sid.empty() && !m.with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
        if (in_turn(e)) journal_tool_step(e, app, ev, v, &step_save);
      }))
    log::debug(kEventsTarget, "tool step not journaled: session {} is gone id={}", sid, ev.tool_call_id);
  // Not shown either, as a call that comes after its turn is not: a card drawn after the stop's marker would be
  // nowhere in the journal.
  if (turn_ended) {
    log::info(kEventsTarget, "tool call left out of session {}'s turn: the turn ended meanwhile id={} status={}", sid,
              ev.tool_call_id, ev.status);
    return;
  }
  emit_event(app, "session://tool", tool_event_payload(sid, ev, v, &edits));
  start_lent_save(m, std::move(step_save));
}

void apply_tool_released(SessionCore& m, RoutedLive& live, const AppHandle& app, const AcpEvent::TaskReleased& ev) {
  std::optional<EmptyRunInfo> empty;
  if (!live.with([&](auto& slot) {
        if (slot) {
          SessionEntry& e = *slot;
          if (!e.turn.prompt_in_flight) return false;
          release_open_tool(ToolSets{e.turn.open_tool_ids, e.turn.tool_started_at, e.turn.tools_seen}, ev.id);
          touch_events(e);
          empty = finish_turn(m, e, app).empty_run;
        }
        return true;
      }))
    return;
  emit_turn_empty_run(app, empty);
  emit_live_state_in_order(m, app);
}

// ---- agent requests ----

void apply_ask_user(RoutedLive& live, const AppHandle& app, const AcpEvent::AskUser& ev) {
  std::string sid;
  if (!live.with([&](auto& slot) {
        if (!slot) return false;
        slot->ask_user_request_id = ev.rpc_id;
        slot->last_activity = Clock::now();
        sid = slot->session_id;
        return true;
      }))
    return;
  emit_event(app, "session://ask_user", ask_user_event_payload(sid, ev));
}

void apply_plan(RoutedLive& live, const AppHandle& app, const AcpEvent::Plan& ev) {
  std::string sid;
  if (!live.with([&](auto& slot) {
        if (!slot) return false;
        SessionEntry& e = *slot;
        if (!ev.rpc_id && !e.plan_request_id && !e.turn.prompt_in_flight) {
          log::debug(kEventsTarget, "acp plan dropped: idle load-replay (no rpc, no pending gate)");
          return false;
        }
        if (ev.rpc_id) {
          e.plan_request_id = ev.rpc_id;
          e.last_activity = Clock::now();
        }
        sid = e.session_id;
        return true;
      }))
    return;
  plan_bar_apply_plan(sid, ev.entries, ev.plan, ev.rpc_id.has_value(), ev.rpc_id.value_or(0), ev.tool_call_id);
  emit_event(app, "session://plan", plan_event_payload(sid, ev));
}

// ---- reporting ----

std::optional<std::string> live_session_id(RoutedLive& live, bool need_prompt) {
  return live.with([&](auto& slot) -> std::optional<std::string> {
    if (!slot) return std::nullopt;
    if (need_prompt && !slot->turn.prompt_in_flight) return std::nullopt;
    return slot->session_id;
  });
}

void apply_stderr(const AcpEvent::StderrLine& ev, const AppHandle& app) {
  const std::string line = redact_secrets(ev.line);
  log::warn(kEventsTarget, "{}", line);
  notify_agent_stderr_observer(line);
  emit_event(app, "session://stderr", Json{{"line", line}});
}

void apply_compaction(SessionCore& m, RoutedLive& live, const AppHandle& app, const AcpEvent::Compaction& ev) {
  std::string sid, text;
  ChatMessageStored row;
  std::shared_ptr<LentSave> marker_save;
  if (!live.with([&](auto& slot) {
        if (!slot) return false;
        if (!slot->turn.prompt_in_flight) {
          log::debug(kEventsTarget, "acp context_compact dropped: no prompt in flight (replay)");
          return false;
        }
        text = compaction_marker_content(ev.trigger, ev.tokens_before, ev.tokens_after, ev.note, ev.summary_preview);
        sid = slot->session_id;
        row.id = make_uuid_v4();
        row.role = "tool";
        row.content = text;
        row.createdAt = utc_now();
        row.marker = "context_compact";
        // A new row in the turn's order, written by the chat's writer behind the save lent before it; one left
        // unsaved is kept and reported at the turn's end (a prompt is in flight).
        save_step_row(*slot, app, StepWrite{row, [](ChatMessageStored&) { return false; }, true}, &marker_save);
        return true;
      }))
    return;
  start_lent_save(m, std::move(marker_save));
  Json j = Json::object();
  j["content"] = text;
  j["messageId"] = row.id;
  j["note"] = json_or_null(ev.note);
  j["sessionId"] = sid;
  j["summaryPreview"] = json_or_null(ev.summary_preview);
  j["tokensAfter"] = json_or_null(ev.tokens_after);
  j["tokensBefore"] = json_or_null(ev.tokens_before);
  j["trigger"] = ev.trigger;
  emit_event(app, "session://context_compact", j);
}

// ---- failures ----

void apply_error(SessionCore& m, RoutedLive& live, const AppHandle& app, const AcpEvent::AgentError& ev,
                 Instant saves_by) {
  std::shared_ptr<LentSave> error_save;
  const bool applied =
      live.with([&](auto& slot) {
        if (slot) {
          SessionEntry& e = *slot;
          // The error answers a request that is no longer waiting (answered, timed out, or never sent): it
          // says nothing about a turn, so a session whose agent still runs stays as it is.
          if (e.client_alive()) {
            log::warn(kEventsTarget, "stray agent error ignored: the agent of session {} is running: {}", e.session_id,
                      ev.error.message);
            return false;
          }
          if (e.provider_failure_reported) drop_failed_turn(e);
          else emit_turn_error(m, e, app, ev.error, &error_save);
          (void)fail_with(e, ev.error);
        }
        return true;
      });
  run_turn_end_save(m, app, error_save, saves_by);
  if (!applied) return;
  emit_live_state_in_order(m, app);
}

void apply_retry(SessionCore& m, RoutedLive& live, const AppHandle& app, const AcpEvent::RetryState& ev,
                 Instant saves_by) {
  const uint32_t budget = retry_budget(ev.max_retries);
  bool aborting = false;
  std::optional<std::string> turn_id;
  // The notice names no chat: it is told only while its chat is the one shown.
  if (!live.with([&](auto& slot) {
        SessionEntry& e = *slot;
        e.retry_attempt = ev.attempt;
        if (turn_is_running(e)) {
          aborting =
              !e.provider_failure_reported && retry_is_aborting(ev.attempt, ev.max_retries, ev.status, ev.reason);
          turn_id = e.turn.turn_id;
        } else {
          log::debug(kEventsTarget, "acp retry_state ignored: no host turn (fsm={} pif={} attempt={})",
                     session_state_name(e.state), e.turn.prompt_in_flight, ev.attempt);
        }
        return true;
      }))
    return;
  Json r = Json::object();
  r["aborting"] = aborting;
  r["attempt"] = ev.attempt;
  r["maxRetries"] = budget;
  r["reason"] = ev.reason;
  r["status"] = ev.status;
  emit_event(app, "session://retry", r);
  if (!aborting) return;

  std::shared_ptr<AcpClient> client;
  std::optional<std::string> agent_sid;
  std::shared_ptr<LentSave> error_save;
  bool turn_ended = false;
  live.with([&](auto& slot) {
    // Failed only while it runs the turn the notice was about: a stop on seeing it has ended that turn and saved its
    // marker, and a turn begun since is another.
    turn_ended = slot && (slot->turn.turn_id != turn_id || !turn_is_running(*slot));
    if (slot && !turn_ended && !slot->provider_failure_reported) {
      SessionEntry& e = *slot;
      e.provider_failure_reported = true;
      std::string message =
          trim_unicode(ev.reason).empty()
              ? fmt::format("Provider request failed after {} attempts (budget {})", ev.attempt, budget)
              : fmt::format("Provider request failed after {} attempts (budget {}): {}", ev.attempt, budget, ev.reason);
      SessionError err{SessionErrorCode::NETWORK_PROVIDER, message};
      emit_turn_error(m, e, app, err, &error_save);
      (void)fail_with(e, err);
      client = e.client;
      agent_sid = e.meta.agentSessionId;
    }
  });
  if (turn_ended) {
    log::info(kEventsTarget, "spent retries left alone: the turn of session {} ended meanwhile", live.session_id());
    return;
  }
  if (client) {
    client->fail_pending_prompts(fmt::format("provider retries exhausted (host cap {})", kRetryBudgetCap));
    if (agent_sid) (void)client->send_session_cancel(*agent_sid);
    else (void)client->cancel();
  }
  // The agent is told first, as a stop tells it before its own saves are waited for.
  run_turn_end_save(m, app, error_save, saves_by);
  emit_live_state_in_order(m, app);
}

void drop_parked(SessionCore& m, const std::string& label) {
  tables(m).parked.with([&](auto& parked) {
    for (auto it = parked.begin(); it != parked.end();) {
      if (it->second.process_label == label) it = parked.erase(it);
      else ++it;
    }
  });
}

void apply_live_exit(SessionCore& m, const AppHandle& app, const std::string& label) {
  std::vector<Json> invalidated;
  // The ended process leaves the live entry and the parked records in one move; the turn it ended is taken
  // out of the entry in that move and saved after it, with no lock held, in the chat's order (its next
  // entry waits for those saves).
  std::optional<SessionEntry> ended_turn;
  bool cancelled = false;
  tables(m).tier_moves.with([&](TierMovesState&) {
    tables(m).live.with([&](auto& slot) {
      if (slot && slot->process_label == label) {
        SessionEntry& e = *slot;
        // A turn the exit cut has its end row from the cut: its tail is closed below, and no second end is saved.
        cancelled = !e.turn.cut_at_exit && (e.state == SessionState::Streaming ||
                                            e.state == SessionState::AwaitingPermission || session_is_busy(e));
        ended_turn = take_turn_for_save_after_move(m, e);
        if (auto gates = take_pending_gates(e)) {
          clear_plan_chrome_flags(e.session_id);
          invalidated.push_back(*gates);
        }
        if ((e.state == SessionState::Ready || e.state == SessionState::Streaming ||
             e.state == SessionState::AwaitingPermission) &&
            (!e.last_error || e.save_error)) {
          (void)fail_with(e, SessionError{SessionErrorCode::AGENT_CRASHED, "Agent process exited"});
        }
        e.client.reset();
        e.turn.open_tool_ids.clear();
        e.turn.tools_seen.clear();
        e.turn.tool_started_at.clear();
        e.turn.deferred_completion.reset();
        e.turn.streaming_message_id.reset();
        e.turn.prompt_in_flight = false;
        e.turn.message_break_pending = false;
      }
    });
    drop_parked(m, label);
  });
  if (ended_turn) {
    SessionEntry& e = *ended_turn;
    // Its saves below go after its streaming save, waited for here with no lock held.
    await_own_lent_save(e);
    // And the cut's own write, on the chat's writer, before its tail is saved after it.
    await_exit_cut(e);
    // A turn the exit cut ends with its agent, its answer saved with what the agent sent until then.
    (void)close_cut_turn(e, app);
    // The turn's last text goes out before anything that says the turn is over, as at a turn's end.
    emit_session_stream(e, app);
    if (cancelled) mark_turn_cancelled(e, app);
    hand_kept_rows_after_saves(m, e);
  }
  emit_permissions_invalidated(app, invalidated);
  emit_live_state_in_order(m, app);
}

// An event of the live chat's agent, applied to that chat's entry alone (`live`): one that finds the chat moved is
// routed again by the caller. Chunks are routed with their entry checked (apply_chunk_where_routed).
void apply_live(const std::shared_ptr<SessionCore>& m, const AppHandle& app, AcpEvent& event, RoutedLive& live,
                Instant saves_by) {
  SessionCore& mm = *m;
  std::visit(
      [&](auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, AcpEvent::SessionReady>) apply_state(mm, live, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::ToolCall>) apply_tool_call(mm, live, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::TaskReleased>) apply_tool_released(mm, live, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::Plan>) apply_plan(live, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::AskUser>) apply_ask_user(live, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::PermissionRequest>) apply_permission_request(mm, live, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::PromptComplete>) apply_prompt_complete(mm, live, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::RetryState>) apply_retry(mm, live, app, ev, saves_by);
        else if constexpr (std::is_same_v<T, AcpEvent::Compaction>) apply_compaction(mm, live, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::Usage>) {
          if (auto sid = live_session_id(live, true)) emit_event(app, "session://usage", usage_event_payload(*sid, ev));
        } else if constexpr (std::is_same_v<T, AcpEvent::AgentError>) apply_error(mm, live, app, ev, saves_by);
        else if constexpr (std::is_same_v<T, AcpEvent::StderrLine>) apply_stderr(ev, app);
        else if constexpr (std::is_same_v<T, AcpEvent::Hook>) {
          if (auto sid = live_session_id(live, false)) emit_event(app, "session://hook", hook_event_payload(*sid, ev));
        } else if constexpr (std::is_same_v<T, AcpEvent::Goal>) {
          if (auto sid = live_session_id(live, false)) emit_event(app, "session://goal", goal_event_payload(*sid, ev));
        }
      },
      event.value);
}

}  // namespace

std::string_view acp_event_kind_name(const AcpEvent& event) {
  static constexpr std::string_view kNames[] = {
      "state",       "stream",          "tool_call",   "tool_open_released", "plan",  "ask_user",
      "permission",  "prompt_complete", "retry_state", "context_compact",    "usage", "error",
      "stderr",      "hook_activity",   "goal_updated", "process_exited"};
  size_t i = event.index();
  return i < std::size(kNames) ? kNames[i] : std::string_view("unknown");
}

ApplyTarget route_agent_event(SessionCore& m, const std::string& process_label,
                              const std::optional<std::string>& agent_session_id) {
  struct Candidate {
    std::string session_id, label;
    std::optional<std::string> agent_sid;
    bool prompt_in_flight = false;
  };
  std::optional<Candidate> live;
  std::vector<Candidate> background;
  // Both tables in one look (in the demotion's order): an entry that moves between them is seen in one,
  // never missed by both.
  tables(m).background.with([&](auto& table) {
    tables(m).live.with([&](auto& slot) {
      if (slot)
        live = Candidate{slot->session_id, slot->process_label, slot->meta.agentSessionId, slot->turn.prompt_in_flight};
    });
    for (const auto& [sid, e] : table)
      background.push_back({sid, e.process_label, e.meta.agentSessionId, e.turn.prompt_in_flight});
  });
  // Parked processes are known but never receive events: an id that only they carry is dropped.
  if (agent_session_id) {
    if (live && live->label == process_label && live->agent_sid == agent_session_id)
      return {ApplyTarget::Kind::Live, live->session_id};
    for (const auto& c : background) {
      if (c.label == process_label && c.agent_sid == agent_session_id) return {ApplyTarget::Kind::Background, c.session_id};
    }
    return {};
  }
  std::vector<const Candidate*> running;
  for (const auto& c : background) {
    if (c.label == process_label && c.prompt_in_flight) running.push_back(&c);
  }
  if (running.size() == 1) return {ApplyTarget::Kind::Background, running[0]->session_id};
  if (running.size() > 1) return {};
  if (live && live->label == process_label) return {ApplyTarget::Kind::Live, live->session_id};
  return {};
}

namespace {

// Whether the event's saves wait for the chat's streaming save before it is applied. A usage report, a hook's
// or goal's news and a stderr line save nothing. A tool call's step row, and a compaction's marker, is queued behind
// that save and written by the chat's writer, so the call (and the chunks after it) need not wait for a slow disk; only
// one that may end the turn (its completion waits for the tools to close) saves the answer whole, after the streaming
// save. The turn's completion does not wait again for a save an act's wait has already run out on (a disk held past
// it): its end then hands its save to the writer behind that one.
bool saves_after_streaming_save(SessionCore& m, const std::string& session_id, const AcpEvent& event) {
  if (event.is<AcpEvent::Usage>() || event.is<AcpEvent::Hook>() || event.is<AcpEvent::Goal>() ||
      event.is<AcpEvent::StderrLine>() || event.is<AcpEvent::Compaction>())
    return false;
  const bool completion = event.is<AcpEvent::PromptComplete>();
  if (!completion && !event.is<AcpEvent::ToolCall>()) return true;
  bool waits = true;
  (void)m.with_session_entry(session_id, [&](SessionEntry& e, SessionTier) {
    waits = completion ? !lent_save_outwaited(e) : e.turn.deferred_completion.has_value();
  });
  return waits;
}

// A streamed chunk applied to the entry it was routed to: an entry that moved between the tiers after the
// routing (a demotion, a promotion) is looked for again, a few times, so that no chunk of a turn is lost or
// given to another chat's turn while chats move.
void apply_chunk_where_routed(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                              const std::string& process_label, const std::optional<std::string>& agent_session_id,
                              AcpEvent::MessageChunk& ev) {
  for (int tries = 0; tries < kRouteTries; ++tries) {
    const ApplyTarget target = route_agent_event(*m, process_label, agent_session_id);
    if (chunk_routed_of_tests != nullptr) chunk_routed_of_tests(target);
    // A message's end saves it whole: after the chat's streaming save and its waiting steps, waited for here with
    // no lock held.
    if (ev.end_of_message && target.kind != ApplyTarget::Kind::None)
      await_saves_before_message_end(*m, target.session_id);
    switch (target.kind) {
      case ApplyTarget::Kind::None:
        log::debug(kEventsTarget, "acp event dropped: no apply target process={} agent_sid={} ev=stream", process_label,
                   agent_session_id.value_or("-"));
        return;
      case ApplyTarget::Kind::Background:
        if (apply_background_stream_chunk(m, app, target.session_id, ev)) return;
        break;
      case ApplyTarget::Kind::Live:
        if (apply_stream(m, app, ev, target.session_id, process_label)) return;
        break;
    }
  }
  log::warn(kEventsTarget, "acp stream chunk dropped: its entry kept moving process={} len={}", process_label,
            ev.text.size());
}

}  // namespace

void apply_agent_event(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& process_label,
                       const std::optional<std::string>& agent_session_id, AcpEvent&& event) {
  if (!m) return;
  if (event.is<AcpEvent::AgentExited>()) {
    handle_process_exit(m, app, process_label);
    return;
  }
  if (auto* chunk = std::get_if<AcpEvent::MessageChunk>(&event.value)) {
    apply_chunk_where_routed(m, app, process_label, agent_session_id, *chunk);
    return;
  }
  if (cancel_stopped_turns_request(*m, process_label, event)) return;
  // What the event saves goes after the chat's streaming save: waited for here, with no lock held. The act's wait
  // for its saves has one bound: a save of its own behind one that wait ran out on is not waited for as long again.
  const Instant saves_by = Clock::now() + kLentSaveWait;
  // A live chat that moved meanwhile (while its event waited for its save, the user opened another chat) is looked
  // for again, a few times, as a chunk's is: the event is its own chat's wherever that chat is now.
  for (int tries = 0; tries < kRouteTries; ++tries) {
    const ApplyTarget target = route_agent_event(*m, process_label, agent_session_id);
    if (target.kind != ApplyTarget::Kind::None && saves_after_streaming_save(*m, target.session_id, event))
      await_lent_save(*m, target.session_id, saves_by);
    switch (target.kind) {
      case ApplyTarget::Kind::None:
        if (cancel_unrouted_request(*m, process_label, event)) return;
        if (logged_when_dropped(event)) {
          log::debug(kEventsTarget, "acp event dropped: no apply target process={} agent_sid={} ev={}", process_label,
                     agent_session_id.value_or("-"), acp_event_kind_name(event));
        }
        return;
      case ApplyTarget::Kind::Background:
        if (apply_background_agent_event(m, app, target.session_id, process_label, event)) return;
        break;
      case ApplyTarget::Kind::Live: {
        RoutedLive live(*m, target.session_id, process_label);
        apply_live(m, app, event, live, saves_by);
        if (!live.moved_before_applied()) return;
        break;
      }
    }
    log::debug(kEventsTarget, "acp event routed again: its chat moved session={} ev={}", target.session_id,
               acp_event_kind_name(event));
  }
  if (cancel_unrouted_request(*m, process_label, event)) return;
  log::warn(kEventsTarget, "acp event dropped: its chat kept moving process={} ev={}", process_label,
            acp_event_kind_name(event));
}

void handle_process_exit(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                         const std::string& process_label) {
  drop_parked(*m, process_label);
  std::vector<std::string> background;
  tables(*m).background.with([&](auto& table) {
    for (const auto& [sid, e] : table) {
      if (e.process_label == process_label) background.push_back(sid);
    }
  });
  for (const auto& sid : background) {
    AcpEvent exited{AcpEvent::AgentExited{}};
    (void)apply_background_agent_event(m, app, sid, process_label, exited);
  }
  bool live_here = false;
  tables(*m).live.with([&](auto& slot) { live_here = slot && slot->process_label == process_label; });
  if (live_here) apply_live_exit(*m, app, process_label);
}

void run_session_events(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& process_label,
                        AcpEventReceiver& receiver) {
  // Everything queued is taken at once (one lock for a run of streamed chunks); a reply held behind
  // these events is released when the next batch is asked for, so after all of them are applied.
  std::vector<AcpEventItem> batch;
  // A process started before any window asked for it (the pre-warmed one) has no emitter of its own:
  // once a session adopts it, its events go to the application's.
  AppHandle target = app;
  // A stop of the thread (the app's exit) closes the channel, which ends the wait below.
  std::stop_callback close_on_stop(this_thread_stop_token(), [&receiver] { receiver.close(); });
  for (;;) {
    receiver.give_back(batch);  // what the events left, for the reader to free
    if (receiver.recv_batch(batch, std::chrono::hours(1)) == 0) {
      if (receiver.closed()) return;
      continue;
    }
    if (!target) target = m->events_app();
    for (auto& item : batch) {
      if (before_agent_event_of_tests != nullptr) before_agent_event_of_tests(item.event);
      apply_agent_event(m, target, process_label, item.session_id, std::move(item.event));
    }
  }
}

}  // namespace morvet
