// The decision on an agent's permission request: by the session's policy and grants, by the reviewer,
// or by the user through the permission prompt.
#include "session_manager/permission_decision.hpp"

#include <fmt/format.h>

#include "acp/client.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "permissions/auto_review.hpp"
#include "permissions/tool_decision.hpp"
#include "permissions/tool_ledger.hpp"
#include "session_manager/agent_requests.hpp"
#include "session_manager/events_tools.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/permission_prompt.hpp"
#include "session_manager/routed_entry.hpp"
#include "session_manager/stopped_turn_requests.hpp"
#include "session_manager/tables.hpp"

namespace morvet {

namespace {

// The events task's log target: the decision is a step of applying the agent's events.
constexpr const char* kPermissionTarget = "morvet_gui_lib::session_manager::events";

struct PermissionDecision {
  bool allowed = false;
  bool denied = false;
  bool review = false;
};

PermissionDecision decide_by_policy(const SessionEntry& e, const std::string& scope_key, const std::string& target_path,
                                    const std::string& tool, const std::string& command) {
  PermissionDecision d;
  d.allowed = tool_call_auto_allowed(e.permission_policy, e.session_grants, scope_key, e.project_path, target_path,
                                     tool, command);
  d.denied =
      !d.allowed && (e.permission_policy == PermissionPolicy::DontAsk || e.permission_policy == PermissionPolicy::Deny);
  d.review = !d.allowed && !d.denied && e.permission_policy == PermissionPolicy::AutoReview;
  return d;
}

AutoReviewVerdict run_reviewer(const std::string& tool, const std::string& command, const std::string& target_path,
                               const std::optional<std::string>& project) {
  bool outside = !target_path.empty() && (!project || path_escapes_project(*project, target_path));
  try {
    return run_auto_review_classifier(tool, command, target_path, project, outside);
  } catch (const std::exception& ex) {
    return AutoReviewVerdict{ex.what(), true, AutoReviewTier::Fallback};
  } catch (...) {
    return AutoReviewVerdict{"reviewer task failed", true, AutoReviewTier::Fallback};
  }
}

}  // namespace

void apply_permission_request(SessionCore& m, RoutedLive& live, const AppHandle& app,
                              const AcpEvent::PermissionRequest& ev) {
  const std::string raw = ev.params.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string target_path = permission_request_path(ev.params);
  const std::string command = permission_request_command(ev.params);
  const std::string target = !target_path.empty() ? target_path : ev.title;
  const std::string scope_key = permission_scope_key(ev.tool_name, target);

  // One look decides what the request is: outside a running turn (a replayed load, or a late request) it is decided
  // by the policy alone and recorded, never allowed without that check; in a turn by the policy and the grants, then
  // the reviewer or the user. The answer goes to the chat's own agent, whichever chat is shown by then (the reviewer
  // may take seconds).
  enum class Seen { Moved, Replay, Turn };
  PermissionDecision d;
  std::string sid;
  std::optional<std::string> project, turn_id;
  std::shared_ptr<AcpClient> client;
  const Seen seen = live.with([&](auto& slot) {
    SessionEntry& e = *slot;
    sid = e.session_id;
    project = e.project_path;
    client = e.client;
    turn_id = e.turn.turn_id;
    d = decide_by_policy(e, scope_key, target_path, ev.tool_name, command);
    if (e.client && !e.turn.prompt_in_flight) return Seen::Replay;
    e.last_activity = Clock::now();
    if (e.state == SessionState::Streaming) e.state = SessionState::AwaitingPermission;
    return Seen::Turn;
  });
  if (seen == Seen::Moved) return;
  if (seen == Seen::Replay) {
    const bool allow = d.allowed;
    std::string option = allow ? pick_permission_option("allow_once", std::nullopt, ev.options, ev.tool_name)
                               : reject_option_id(ev.options);
    log::debug(kPermissionTarget, "acp permission auto-resolved during load replay tool={}", ev.tool_name);
    (void)client->send_permission_outcome(ev.rpc_id, option);
    ledger_automatic_decision(sid, project, ev.tool_name, allow ? "auto_allow" : "auto_deny", ev.title);
    return;
  }

  std::string outcome = "auto_allow";
  std::optional<std::string> review_note;
  if (d.review) {
    AutoReviewVerdict verdict = run_reviewer(ev.tool_name, command, target_path, project);
    if (!verdict.ask) {
      d.allowed = true;
      outcome = "auto_review_allow";
    } else {
      review_note = ascii_lower(fmt::format("{}: {}", auto_review_tier_display(verdict.tier), verdict.reason));
    }
  }

  if (d.allowed || d.denied) {
    if (!client) return;
    bool ended = false;
    const bool found =
        live.with_entry_anywhere([&](SessionEntry& e, SessionTier) { ended = request_turn_ended(e, turn_id); });
    if (cancel_if_turn_ended(client.get(), ev.rpc_id, sid, turn_id, found, ended)) return;
    std::string option = d.allowed ? pick_permission_option("allow_once", std::nullopt, ev.options, ev.tool_name)
                                   : reject_option_id(ev.options);
    (void)client->send_permission_outcome(ev.rpc_id, option);
    ledger_automatic_decision(sid, project, ev.tool_name, d.allowed ? outcome : "auto_deny", ev.title);
    std::optional<EmptyRunInfo> empty;
    const bool shown = live.with([&](auto& slot) {
      if (slot->state == SessionState::AwaitingPermission) slot->state = SessionState::Streaming;
      empty = finish_turn(m, *slot, app).empty_run;
      return true;
    });
    // Moved to the background while the reviewer ran: its turn streams on there, and ends by its own events.
    if (!shown) {
      live.with_entry_anywhere([](SessionEntry& e, SessionTier) {
        if (e.state == SessionState::AwaitingPermission) e.state = SessionState::Streaming;
      });
    }
    emit_turn_empty_run(app, empty);
    return;
  }

  // The chat's own, in whichever tier it is now, while it runs the turn the request came in.
  bool background = false, ended = false;
  const bool found = live.with_entry_anywhere([&](SessionEntry& e, SessionTier tier) {
    background = tier == SessionTier::Background;
    ended = !pend_permission_request(e, turn_id, ev, scope_key);
  });
  if (cancel_if_turn_ended(client.get(), ev.rpc_id, sid, turn_id, found, ended)) return;
  if (!found) {
    // The chat is gone, or its process replaced: nobody would answer the request, so it is declined rather than left
    // waiting.
    if (client) (void)client->send_permission_outcome(ev.rpc_id, reject_option_id(ev.options));
    return;
  }
  record_pending_tool_start(sid, ev.rpc_id, ev.tool_name, ev.title);
  const PermissionRequestPayload p = permission_request_payload(ev, sid, raw, scope_key, review_note);
  (void)emit_permission_request(app, p);
  if (background) emit_event(app, "session://background_permission", Json{{"sessionId", sid}});
  emit_live_state_in_order(m, app);
}

}  // namespace morvet
