// Background session events: a turn that runs on while the user looks at another chat.
#include "session_manager/bg_events.hpp"

#include <fmt/format.h>

#include "acp/client.hpp"
#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "permissions/auto_review.hpp"
#include "permissions/tool_decision.hpp"
#include "permissions/tool_ledger.hpp"
#include "session_manager/agent_requests.hpp"
#include "session_manager/event_payloads.hpp"
#include "session_manager/events_failures.hpp"
#include "session_manager/events_tools.hpp"
#include "session_manager/exit_cut_save.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/kept_rows.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/permission_prompt.hpp"
#include "session_manager/plan_chrome.hpp"
#include "session_manager/process.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/routed_entry.hpp"
#include "session_manager/stopped_turn_requests.hpp"
#include "session_manager/stream_flush.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/tool_classify.hpp"
#include "session_manager/tool_classify_ledger.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/tool_normalize.hpp"
#include "session_manager/turn_journal.hpp"

namespace morvet {

namespace {

constexpr const char* kTarget = "morvet_gui_lib::session_manager::events_bg";

void touch(SessionEntry& e) {
  e.last_activity = e.last_progress = Clock::now();
  e.turn.last_stall_notice.reset();
}

SessionSnapshot minimal_snapshot(const std::string& sid, SessionState state) {
  SessionSnapshot s;
  s.session_id = sid;
  s.state = state;
  s.backend = backend_name();
  return s;
}

void emit_live_state(SessionCore& m, const AppHandle& app) { emit_live_state_in_order(m, app); }

void emit_entry_runtime(SessionCore& m, const AppHandle& app, const std::string& sid) {
  std::optional<SessionSnapshot> snap;
  tables(m).background.with([&](auto& background) {
    if (auto it = background.find(sid); it != background.end()) snap = build_runtime_snapshot(it->second);
  });
  if (snap) emit_session_runtime(app, *snap);
}

void finish_in_background(SessionCore& m, const AppHandle& app, const std::string& sid) {
  park_background_session(m, sid);
  emit_session_runtime(app, minimal_snapshot(sid, SessionState::Ready));
}

bool bg_stream(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& sid,
               AcpEvent::MessageChunk& ev) {
  std::optional<uint64_t> generation;
  std::shared_ptr<LentSave> lent;
  const bool found = tables(*m).background.with([&](auto& background) {
    auto it = background.find(sid);
    if (it == background.end()) return false;
    SessionEntry& e = it->second;
    if (!e.turn.prompt_in_flight && e.turn.cut_at_exit) {
      take_cut_turn_chunk(e, ev.thought, ev.text);
      return true;
    }
    if (!e.turn.prompt_in_flight) {
      log::warn(kTarget, "background stream chunk dropped after turn close sid={} fsm={} len={}", sid,
                session_state_name(e.state), ev.text.size());
      return true;
    }
    if (e.state == SessionState::Ready) e.state = SessionState::Streaming;
    touch(e);
    if (apply_stream_chunk(e, app, ev.thought, ev.message_id, ev.text, ev.end_of_message, &lent)) {
      generation = e.flush_generation;
    }
    return true;
  });
  start_lent_save(*m, std::move(lent));
  if (generation) schedule_stream_flush(m, app, sid, *generation);
  return found;
}

void bg_tool_call(SessionCore& m, RoutedBackground& routed, const AppHandle& app, const AcpEvent::ToolCall& ev) {
  const std::string& sid = routed.session_id();
  ToolCardValues v = derive_tool_card(m, sid, ev, std::nullopt, true);
  bool started = false, already = false, finished = false;
  std::optional<std::string> project;
  std::shared_ptr<LentSave> step_save;
  const bool applied = routed.with([&](SessionEntry& e) {
    if (!e.turn.prompt_in_flight) {
      log::debug(kTarget, "background tool_call dropped after turn close sid={} id={}", sid, ev.tool_call_id);
      return false;
    }
    touch(e);
    if (!ev.tool_call_id.empty()) {
      already = tool_id_finished(e.turn.tools_seen, ev.tool_call_id);
      started = track_tool_status(ToolSets{e.turn.open_tool_ids, e.turn.tool_started_at, e.turn.tools_seen},
                                  ev.tool_call_id, ev.status);
    }
    if (e.turn.tool_call_events < UINT32_MAX) ++e.turn.tool_call_events;
    finished = finish_turn(m, e, app).finished();
    project = e.project_path;
    journal_tool_step(e, app, ev, v, &step_save);
    return true;
  });
  // Written by the chat's writer, with the background table let go.
  start_lent_save(m, std::move(step_save));
  if (!applied) return;
  std::optional<std::string> summary = !v.title_shown.empty() ? std::optional<std::string>(v.title_shown)
                                       : v.detail                ? v.detail
                                                                 : v.path;
  feed_tool_ledger(sid, project, ledger_tool_name(ev), ev.status, summary, started, already);
  emit_event(app, "session://tool", tool_event_payload(sid, ev, v, nullptr));
  if (finished) finish_in_background(m, app, sid);
}

void bg_released(SessionCore& m, RoutedBackground& routed, const AppHandle& app, const AcpEvent::TaskReleased& ev) {
  const std::string& sid = routed.session_id();
  bool finished = false;
  routed.with([&](SessionEntry& e) {
    if (!e.turn.prompt_in_flight) return;
    release_open_tool(ToolSets{e.turn.open_tool_ids, e.turn.tool_started_at, e.turn.tools_seen}, ev.id);
    touch(e);
    finished = finish_turn(m, e, app).finished();
  });
  if (finished) finish_in_background(m, app, sid);
}

void bg_plan(SessionCore& m, RoutedBackground& routed, const AppHandle& app, const AcpEvent::Plan& ev) {
  const std::string& sid = routed.session_id();
  const bool applied = routed.with([&](SessionEntry& e) {
    if (!ev.rpc_id && !e.plan_request_id && !e.turn.prompt_in_flight) {
      log::debug(kTarget, "background plan dropped: idle after turn close sid={}", sid);
      return false;
    }
    if (ev.rpc_id) {
      e.plan_request_id = ev.rpc_id;
      e.last_activity = Clock::now();
    }
    return true;
  });
  if (!applied) return;
  plan_bar_apply_plan(sid, ev.entries, ev.plan, ev.rpc_id.has_value(), ev.rpc_id.value_or(0), ev.tool_call_id);
  emit_event(app, "session://plan", plan_event_payload(sid, ev));
  emit_entry_runtime(m, app, sid);
}

// The entry left the background table before its request was looked at: nobody would answer it,
// so it is declined rather than left waiting.
void decline_orphan_request(const std::shared_ptr<AcpClient>& client, uint64_t rpc_id, const Json& options) {
  if (client) (void)client->send_permission_outcome(rpc_id, reject_option_id(options));
}

void bg_ask_user(SessionCore& m, RoutedBackground& routed, const AppHandle& app, const AcpEvent::AskUser& ev) {
  const std::string& sid = routed.session_id();
  const bool in_background = routed.with([&](SessionEntry& e) {
    e.ask_user_request_id = ev.rpc_id;
    e.last_activity = Clock::now();
    return true;
  });
  // The chat became live in between: the event is routed there again.
  if (!in_background) return;
  emit_event(app, "session://ask_user", ask_user_event_payload(sid, ev));
  emit_event(app, "session://background_permission", Json{{"kind", "ask_user"}, {"sessionId", sid}});
  emit_entry_runtime(m, app, sid);
}

void bg_permission(SessionCore& m, RoutedBackground& routed, const AppHandle& app,
                   const AcpEvent::PermissionRequest& ev) {
  const std::string& sid = routed.session_id();
  const std::string raw = ev.params.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string target_path = permission_request_path(ev.params);
  const std::string command = permission_request_command(ev.params);
  const std::string scope_key = permission_scope_key(ev.tool_name, !target_path.empty() ? target_path : ev.title);

  bool allowed = false, denied = false, review = false;
  std::optional<std::string> project, turn_id;
  std::shared_ptr<AcpClient> client;
  const bool in_background = routed.with([&](SessionEntry& e) {
    e.last_activity = Clock::now();
    turn_id = e.turn.turn_id;
    if (e.state == SessionState::Streaming) e.state = SessionState::AwaitingPermission;
    allowed = tool_call_auto_allowed(e.permission_policy, e.session_grants, scope_key, e.project_path, target_path,
                                     ev.tool_name, command);
    denied = !allowed && (e.permission_policy == PermissionPolicy::DontAsk || e.permission_policy == PermissionPolicy::Deny);
    review = !allowed && !denied && e.permission_policy == PermissionPolicy::AutoReview;
    project = e.project_path;
    client = e.client;
    return true;
  });
  // The chat became live in between: the event is routed there again.
  if (!in_background) return;

  std::string outcome = "auto_allow";
  std::optional<std::string> review_note;
  if (review) {
    bool outside = !target_path.empty() && (!project || path_escapes_project(*project, target_path));
    AutoReviewVerdict verdict;
    try {
      verdict = run_auto_review_classifier(ev.tool_name, command, target_path, project, outside);
    } catch (const std::exception& ex) {
      verdict = AutoReviewVerdict{ex.what(), true, AutoReviewTier::Fallback};
    }
    if (!verdict.ask) {
      allowed = true;
      outcome = "auto_review_allow";
    } else {
      review_note = ascii_lower(fmt::format("{}: {}", auto_review_tier_display(verdict.tier), verdict.reason));
    }
  }

  bool answered = false;
  if ((allowed || denied) && client) {
    bool ended = false;
    const bool found =
        routed.with_entry_anywhere([&](SessionEntry& e, SessionTier) { ended = request_turn_ended(e, turn_id); });
    answered = cancel_if_turn_ended(client.get(), ev.rpc_id, sid, turn_id, found, ended);
  }
  if (answered) {
    // Answered "cancelled": its turn ended while it was judged, or its chat went in that turn.
  } else if ((allowed || denied) && client) {
    std::string option = allowed ? pick_permission_option("allow_once", std::nullopt, ev.options, ev.tool_name)
                                 : reject_option_id(ev.options);
    (void)client->send_permission_outcome(ev.rpc_id, option);
    ledger_automatic_decision(sid, project, ev.tool_name, allowed ? outcome : std::string("auto_deny"), ev.title);
    // Shown meanwhile (the reviewer may take seconds), the chat's turn streams on there.
    routed.with_entry_anywhere([](SessionEntry& e, SessionTier) {
      if (e.state == SessionState::AwaitingPermission) e.state = SessionState::Streaming;
    });
  } else if (!allowed && !denied) {
    // The chat's own, in whichever tier it is now (the reviewer may have taken seconds), while it runs the turn the
    // request came in.
    bool background = false, ended = false;
    const bool present = routed.with_entry_anywhere([&](SessionEntry& e, SessionTier tier) {
      background = tier == SessionTier::Background;
      ended = !pend_permission_request(e, turn_id, ev, scope_key);
    });
    if (cancel_if_turn_ended(client.get(), ev.rpc_id, sid, turn_id, present, ended)) {
      // Answered "cancelled": its turn ended while it was judged, or its chat went in that turn.
    } else if (!present) {
      // Nobody holds the request any more (the chat gone, or its process replaced): decline it instead of leaving
      // the agent waiting.
      decline_orphan_request(client, ev.rpc_id, ev.options);
    } else {
      record_pending_tool_start(sid, ev.rpc_id, ev.tool_name, ev.title);
      const PermissionRequestPayload p = permission_request_payload(ev, sid, raw, scope_key, review_note);
      (void)emit_permission_request(app, p);
      if (background) emit_event(app, "session://background_permission", Json{{"sessionId", sid}});
    }
  }
  emit_entry_runtime(m, app, sid);
}

void bg_prompt_complete(SessionCore& m, RoutedBackground& routed, const AppHandle& app,
                        const AcpEvent::PromptComplete& ev) {
  const std::string& sid = routed.session_id();
  bool finished = false;
  const bool current = routed.with([&](SessionEntry& e) {
    if (!prompt_complete_is_current(e, ev)) {
      log::debug(kTarget, "background prompt_complete ignored: ends no running turn sid={} request={}", sid,
                 ev.request_id);
      return false;
    }
    emit_session_stream(e, app);
    touch(e);
    if (ev.from_reply) e.turn.prompt_in_flight = false;
    e.turn.deferred_completion = ev.stop_reason;
    finished = finish_turn(m, e, app).finished();
    if (!finished)
      log::info(kTarget, "background prompt_complete deferred sid={} tools={}", sid, e.turn.open_tool_ids.size());
    return true;
  });
  if (!current) return;
  if (finished) finish_in_background(m, app, sid);
  else emit_session_runtime(app, minimal_snapshot(sid, SessionState::Streaming));
  emit_live_state(m, app);
}

void bg_error(SessionCore& m, RoutedBackground& routed, const AppHandle& app, const AcpEvent::AgentError& ev) {
  const std::string& sid = routed.session_id();
  std::shared_ptr<AcpClient> released;
  std::string label;
  std::optional<std::string> agent_sid;
  // The failed entry's process is let go and the entry parked in one move; its turn is taken out in that move
  // and its answer and error row saved after it, with no lock held (the chat's next entry waits for them).
  std::optional<SessionEntry> failed_turn;
  const bool failed = tables(m).tier_moves.with([&](TierMovesState&) {
    const bool applied = routed.with([&](SessionEntry& e) {
      // As for the live session: a stray error reply leaves a session whose agent still runs alone.
      if (e.client_alive()) {
        log::warn(kTarget, "stray agent error ignored: the agent of session {} is running: {}", sid, ev.error.message);
        return false;
      }
      failed_turn = take_turn_for_save_after_move(m, e);
      e.plan_request_id.reset();
      e.ask_user_request_id.reset();
      (void)fail_with(e, ev.error);
      if (e.state == SessionState::Disconnected) {
        // A disconnected background entry must not keep its process (and its slot in the process limit).
        released = std::move(e.client);
        label = e.process_label;
        agent_sid = e.meta.agentSessionId;
      }
      return true;
    });
    if (!applied) return false;
    if (released) release_process(m, released, label, sid, agent_sid);
    park_background_session(m, sid);
    return true;
  });
  if (failed_turn) {
    await_own_lent_save(*failed_turn);
    emit_turn_error(m, *failed_turn, app, ev.error);
    hand_kept_rows_after_saves(m, *failed_turn);
  }
  if (!failed) return;
  emit_live_state(m, app);
}

void bg_exit(SessionCore& m, const AppHandle& app, const std::string& sid) {
  std::vector<Json> invalidated;
  // The entry leaves with its ended process in one move; what its cut turn saves is written after it, with no
  // table lock held, and the chat's next entry waits for those saves (the kept rows' hold).
  std::optional<SessionEntry> gone;
  tables(m).tier_moves.with([&](TierMovesState&) {
    tables(m).background.with([&](auto& background) {
      auto it = background.find(sid);
      if (it == background.end()) return;
      gone = std::move(it->second);
      background.erase(it);
      hold_chat_rows_for_saves(m, sid);
    });
  });
  if (!gone) return;
  SessionEntry& e = *gone;
  // Its saves below go after its streaming save, waited for here with no lock held.
  await_own_lent_save(e);
  // And the cut's own write, on the chat's writer, before its tail is saved after it.
  await_exit_cut(e);
  // A turn the exit cut ends with its agent, its answer saved with what the agent sent until then.
  (void)close_cut_turn(e, app);
  emit_session_stream(e, app);
  const bool mid_turn = e.turn.prompt_in_flight || e.state == SessionState::Connecting ||
                        e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission ||
                        e.turn.streaming_message_id || !e.turn.open_tool_ids.empty() || e.turn.deferred_completion ||
                        e.plan_request_id || e.ask_user_request_id;
  if (mid_turn) {
    mark_turn_cancelled(e, app);
    log::warn(kTarget, "background agent process exited mid-turn sid={}", sid);
  }
  if (auto gates = take_pending_gates(e)) {
    clear_plan_chrome_flags(sid);
    invalidated.push_back(*gates);
  }
  (void)fail_with(e, SessionError{SessionErrorCode::AGENT_CRASHED, "Agent process exited (background)"});
  e.client.reset();
  e.turn.open_tool_ids.clear();
  e.turn.tools_seen.clear();
  e.turn.tool_started_at.clear();
  e.turn.streaming_message_id.reset();
  e.turn.deferred_completion.reset();
  e.turn.prompt_in_flight = false;
  SessionSnapshot snap = build_runtime_snapshot(e);
  snap.state = SessionState::Disconnected;
  // Told before the chat's next entry may be made (it waits for the hand-over below), so that its state
  // lands after this one.
  emit_session_runtime(app, snap);
  hand_kept_rows_after_saves(m, e);
  emit_permissions_invalidated(app, invalidated);
  emit_live_state(m, app);
}

}  // namespace

bool apply_background_stream_chunk(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                                   const std::string& session_id, AcpEvent::MessageChunk& ev) {
  return m && bg_stream(m, app, session_id, ev);
}

bool apply_background_agent_event(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                                  const std::string& session_id, const std::string& process_label, AcpEvent& event) {
  if (!m) return true;
  SessionCore& mm = *m;
  RoutedBackground routed(mm, session_id, process_label);
  std::visit(
      [&](auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, AcpEvent::MessageChunk>) (void)bg_stream(m, app, session_id, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::ToolCall>) bg_tool_call(mm, routed, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::TaskReleased>) bg_released(mm, routed, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::Plan>) bg_plan(mm, routed, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::AskUser>) bg_ask_user(mm, routed, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::PermissionRequest>) bg_permission(mm, routed, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::PromptComplete>) bg_prompt_complete(mm, routed, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::Usage>)
          emit_event(app, "session://usage", usage_event_payload(session_id, ev));
        else if constexpr (std::is_same_v<T, AcpEvent::Hook>)
          emit_event(app, "session://hook", hook_event_payload(session_id, ev));
        else if constexpr (std::is_same_v<T, AcpEvent::Goal>)
          emit_event(app, "session://goal", goal_event_payload(session_id, ev));
        else if constexpr (std::is_same_v<T, AcpEvent::AgentError>) bg_error(mm, routed, app, ev);
        else if constexpr (std::is_same_v<T, AcpEvent::AgentExited>) bg_exit(mm, app, session_id);
        else log::debug(kTarget, "background acp event ignored variant for sid={}", session_id);
      },
      event.value);
  return !routed.moved_before_applied();
}

}  // namespace morvet
