// Least forms of the deferred turn end, the empty-run signal and the permission option choice.
#include "session_manager/turn_finish_min.hpp"

#include "permission.hpp"
#include "session_manager/agent_requests.hpp"
#include "session_manager/prompt_task.hpp"
#include "text_util.hpp"

namespace morvet {

// Ends the turn only when a stop reason is recorded and the prompt is no longer in flight.
// Otherwise it returns nullopt and changes nothing, so a later call can try again with the stop
// reason still kept.
std::optional<TurnFinishInfo> finish_turn_min(SessionEntry& e, const AppHandle& app) {
  if (!e.deferred_completion || e.prompt_in_flight) return std::nullopt;
  // A request still waiting for the user holds the turn open, whichever of the three kinds it is
  // and whatever the state says.
  if (e.state == SessionState::AwaitingPermission || e.permission_request_id || e.plan_request_id ||
      e.ask_user_request_id)
    return std::nullopt;
  TurnFinishInfo info;
  info.session_id = e.session_id;
  info.message_id = e.streaming_message_id.value_or("");
  // Worked out before the reset below. Text of whitespace alone is no output, but a single tool
  // call event is, even with no text.
  info.produced_output = !trim_unicode(e.turn_text).empty() || !e.tools_seen_this_turn.empty() ||
                         !e.open_tool_ids.empty() || e.tool_call_events > 0;
  persist_streaming_message(e, true, false);
  if (e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission) e.state = SessionState::Ready;
  reset_turn_stream_state(e);
  return info;
}

// Does nothing for nullopt, so the event loop can call it after each event.
void emit_turn_empty_run_min(const AppHandle& app, const std::optional<TurnFinishInfo>& info) {
  if (!info || info->produced_output) return;
  emit_event(app, "session://turn_empty_run", Json{{"messageId", info->message_id}, {"sessionId", info->session_id}});
}

}  // namespace morvet

#include "logging.hpp"

namespace morvet {

// Both ids must still match a running turn, else it fails with the entry untouched. Past that
// check it reports success even when the journal or the meta refuses the write: those failures are
// only logged.
Status append_interjection_min(SessionEntry& e, const AppHandle& app, const ChatMessageStored& row,
                               const std::string& session_id, const std::string& turn_id) {
  bool running = e.prompt_in_flight || e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission;
  if (e.session_id != session_id || e.turn_id != turn_id || !running) {
    return fail("interjection turn is no longer active");
  }
  // The answer so far is saved before the user's row, so the journal keeps the order of the talk,
  // and before its texts are cleared below.
  persist_streaming_message(e, true, false);
  if (auto st = upsert_session_message(e.session_id, row); !st) {
    log::error("morvet_gui_lib::session_manager::stream", "interjection journal append failed: {}", st.error());
  }
  UtcTime now = journal_now();
  if (auto st = patch_session_meta(e.session_id, [&](SessionMeta& m) { m.updatedAt = now; }); !st) {
    log::warn("morvet_gui_lib::session_manager::stream", "interjection meta update failed: {}", st.error());
  }
  // What streams after the interjection gathers under a fresh id with empty texts; under the old
  // id it would be saved over the answer just written.
  e.streaming_message_id = make_uuid_v4();
  e.turn_text.clear();
  e.turn_thinking.clear();
  e.attachments.clear();
  e.message_break_pending = true;
  emit_event(app, "session://interjection", Json{{"message", Json(row)}, {"sessionId", e.session_id}});
  return {};
}

}  // namespace morvet

namespace morvet {

// With only plan request 7 pending, planRpcId is 7 and the other two ids are null; with none
// pending there is no payload at all.
std::optional<Json> pending_rpc_ids_payload_min(const SessionEntry& e) {
  if (!e.permission_request_id && !e.plan_request_id && !e.ask_user_request_id) return std::nullopt;
  auto id = [](const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"askUserRpcId", id(e.ask_user_request_id)},
              {"permissionRpcId", id(e.permission_request_id)},
              {"planRpcId", id(e.plan_request_id)},
              {"sessionId", e.session_id}};
}

}  // namespace morvet

#include "session_manager/control.hpp"
#include "session_manager/tool_identity.hpp"
#include "tool_ledger.hpp"

namespace morvet {

namespace {

// The target is the path in the params, else the tool call's title there, else the event's own
// title when that one is missing or not a string.
std::string permission_scope_key_for(const std::string& tool_name, const Json& params, const std::string& title) {
  std::string target = permission_request_path(params);
  if (target.empty()) {
    const Json* t = json_at_pointer(params, "/toolCall/title");
    target = t && t->is_string() ? t->get<std::string>() : title;
  }
  return permission_scope_key(tool_name, target);
}

}  // namespace

// Runs until the receiver yields no more items. The manager is locked anew for each event and let
// go before the next wait, so this loop does not keep it alive; once it is gone, remaining events
// are drained and dropped.
void run_session_events_min(const std::weak_ptr<SessionManager>& weak, const AppHandle& given, const std::string& label,
                            AcpEventReceiver& receiver) {
  while (auto item = receiver.recv()) {
    auto m = weak.lock();
    if (!m) continue;
    const AppHandle app = given ? given : m->events_app();
    const AcpEvent& ev = item->event;
    // These carry results out of the entry callback, so that answers and events go out only after
    // it has returned.
    bool refresh = false;
    std::optional<TurnFinishInfo> finished;
    std::optional<PermissionRequestPayload> prompt;
    std::string sid;
    std::shared_ptr<AcpClient> auto_answer_client;
    uint64_t auto_answer_id = 0;
    std::string auto_answer_option;
    m->with_process_entry(label, [&](SessionEntry& e, SessionTier) {
      sid = e.session_id;
      if (auto* c = ev.get<AcpEvent::MessageChunk>()) {
        if (c->end_of_message) return;
        ensure_stream_message_id(e, c->thought, c->message_id);
        (c->thought ? e.turn_thinking : e.turn_text) += c->text;
        e.output_seen = e.output_seen || !c->thought;
        e.last_activity = e.last_progress = Clock::now();
        persist_streaming_message(e, false, false);
      } else if (auto* t = ev.get<AcpEvent::ToolCall>()) {
        // Stops at the maximum, since wrapping to 0 would read as a turn without tool calls.
        if (e.tool_call_events < UINT32_MAX) ++e.tool_call_events;
        if (is_terminal_tool_status(t->status)) {
          e.open_tool_ids.erase(t->tool_call_id);
          e.tool_started_at.erase(t->tool_call_id);
          e.tools_seen_this_turn.insert(t->tool_call_id);
        } else {
          e.open_tool_ids.insert(t->tool_call_id);
          // Repeated updates of an open tool keep its first start time.
          e.tool_started_at.try_emplace(t->tool_call_id, Clock::now());
        }
        e.last_activity = e.last_progress = Clock::now();
      } else if (auto* p = ev.get<AcpEvent::PermissionRequest>()) {
        std::string key = permission_scope_key_for(p->tool_name, p->params, p->title);
        // A scope already granted for the session is answered without a prompt, and the entry
        // records nothing as pending.
        if (e.session_grants.count(key)) {
          auto_answer_client = e.client;
          auto_answer_id = p->rpc_id;
          auto_answer_option = allow_once_option_id(p->options);
          return;
        }
        record_pending_tool_start(e.session_id, p->rpc_id, p->tool_name, p->title);
        e.permission_request_id = p->rpc_id;
        e.pending_permission_request = p->options;
        e.pending_permission_tool = p->tool_name;
        e.pending_permission_scope_key = key;
        if (e.state == SessionState::Streaming) e.state = SessionState::AwaitingPermission;
        e.last_activity = Clock::now();
        const Json* call = json_at_pointer(p->params, "/toolCall");
        prompt = PermissionRequestPayload{p->rpc_id,
                                          e.session_id,
                                          p->tool_call_id,
                                          p->tool_name,
                                          p->title,
                                          call ? utf8_first_chars(call->dump(), 2000) : std::string("null"),
                                          key,
                                          p->options,
                                          std::nullopt};
        refresh = true;
      } else if (auto* pl = ev.get<AcpEvent::Plan>()) {
        // A plan without a request id leaves an earlier pending one in place.
        if (pl->rpc_id) e.plan_request_id = pl->rpc_id;
      } else if (auto* a = ev.get<AcpEvent::AskUser>()) {
        e.ask_user_request_id = a->rpc_id;
      } else if (auto* done = ev.get<AcpEvent::PromptComplete>()) {
        if (!e.turn_id) return;
        // The first stop reason wins. A completion that is not the reply records it but leaves the
        // prompt in flight; the reply then clears that flag and the turn can finish with the
        // reason recorded first.
        if (!e.deferred_completion) e.deferred_completion = done->stop_reason.empty() ? "end_turn" : done->stop_reason;
        if (done->from_reply) e.prompt_in_flight = false;
        e.open_tool_ids.clear();
        finished = finish_turn_min(e, app);
        refresh = finished.has_value();
      }
    });
    if (auto_answer_client) (void)acp_send_permission_outcome(auto_answer_client, auto_answer_id, auto_answer_option);
    if (prompt) (void)emit_permission_request(app, *prompt);
    if (refresh && !sid.empty()) emit_session_refresh(*m, app, sid);
    emit_turn_empty_run_min(app, finished);
  }
}

}  // namespace morvet
