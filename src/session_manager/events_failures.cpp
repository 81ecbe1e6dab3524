// The retry abort rule and the withdrawal of pending agent requests.
#include "session_manager/events_failures.hpp"

#include "core/text_util.hpp"

namespace morvet {

namespace {
bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }
Json opt_id(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

uint32_t retry_budget(uint32_t max_retries) {
  if (max_retries == 0) return 1;
  return max_retries > kRetryBudgetCap ? kRetryBudgetCap : max_retries;
}

bool retry_is_aborting(uint32_t attempt, uint32_t max_retries, std::string_view status, std::string_view reason) {
  const std::string s = unicode_lower(status);
  if (contains(s, "exhaust") || contains(s, "gave_up") || contains(s, "give_up") || contains(s, "abort")) return true;
  if (!reason.empty()) {
    const std::string r = ascii_lower(reason);
    bool network = false;
    for (const char* w : {"error sending request", "connection reset", "connection refused", "network is unreachable",
                          "name or service not known", "dns error", "failed to lookup address", "no route to host"}) {
      if (contains(r, w)) network = true;
    }
    if (contains(r, "timed out") && (contains(r, "connect") || contains(r, "sending request"))) network = true;
    if (contains(r, "timeout") && contains(r, "connect")) network = true;
    if (network && attempt >= 3) return true;
  }
  const uint32_t b = retry_budget(max_retries);
  uint32_t threshold = b;
  if (contains(s, "fail") || s == "error") {
    threshold = b * 2 / 3;
    if (threshold < 1) threshold = 1;
  }
  return attempt >= threshold;
}

std::optional<Json> pending_rpc_ids_payload(const SessionEntry& e) {
  if (!e.permission_request_id && !e.plan_request_id && !e.ask_user_request_id) return std::nullopt;
  Json j = Json::object();
  j["askUserRpcId"] = opt_id(e.ask_user_request_id);
  j["permissionRpcId"] = opt_id(e.permission_request_id);
  j["planRpcId"] = opt_id(e.plan_request_id);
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
