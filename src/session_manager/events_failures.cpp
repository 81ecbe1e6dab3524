// The retry abort rule and the withdrawal of pending agent requests.
#include "session_manager/events_failures.hpp"

#include "core/text_util.hpp"

namespace morvet {

uint32_t retry_budget(uint32_t max_retries) {
  if (max_retries == 0) return 1;
  return max_retries > kRetryBudgetCap ? kRetryBudgetCap : max_retries;
}

bool retry_is_aborting(uint32_t attempt, uint32_t max_retries, std::string_view status, std::string_view reason) {
  const std::string s = unicode_lower(status);
  if (s.contains("exhaust") || s.contains("gave_up") || s.contains("give_up") || s.contains("abort")) return true;
  if (!reason.empty()) {
    const std::string r = ascii_lower(reason);
    bool network = false;
    for (const char* w : {"error sending request", "connection reset", "connection refused", "network is unreachable",
                          "name or service not known", "dns error", "failed to lookup address", "no route to host"}) {
      if (r.contains(w)) network = true;
    }
    if (r.contains("timed out") && (r.contains("connect") || r.contains("sending request"))) network = true;
    if (r.contains("timeout") && r.contains("connect")) network = true;
    if (network && attempt >= 3) return true;
  }
  const uint32_t b = retry_budget(max_retries);
  uint32_t threshold = b;
  if (s.contains("fail") || s == "error") {
    threshold = b * 2 / 3;
    if (threshold < 1) threshold = 1;
  }
  return attempt >= threshold;
}

std::optional<Json> pending_rpc_ids_payload(const SessionEntry& e) {
  if (!e.permission_request_id && !e.plan_request_id && !e.ask_user_request_id) return std::nullopt;
  Json j = Json::object();
  j["askUserRpcId"] = json_or_null(e.ask_user_request_id);
  j["permissionRpcId"] = json_or_null(e.permission_request_id);
  j["planRpcId"] = json_or_null(e.plan_request_id);
  j["sessionId"] = e.session_id;
  return j;
}

std::optional<Json> take_pending_gates(SessionEntry& e) {
  auto payload = pending_rpc_ids_payload(e);
  if (!payload) return std::nullopt;
  e.permission_request_id.reset();
  e.pending_permission_request.reset();
  e.pending_permission_tool.reset();
  e.pending_permission_scope_key.reset();
  e.plan_request_id.reset();
  e.ask_user_request_id.reset();
  return payload;
}

bool turn_is_running(const SessionEntry& e) {
  return e.turn.prompt_in_flight || !e.turn.open_tool_ids.empty() || e.turn.streaming_message_id ||
         e.turn.deferred_completion || e.state == SessionState::Streaming ||
         e.state == SessionState::AwaitingPermission;
}

}  // namespace morvet
