// Turning the agent's notifications and requests into agent events: session updates, usage, compaction,
// goals, hooks, permission requests, plans and ask-user questions. Pure functions; none of them fails.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/events.hpp"
#include "core/json.hpp"

namespace morvet {

// What one session update notification yields, in sending order.
struct SessionUpdateEvents {
  std::optional<std::string> session_id;
  std::vector<AcpEvent> events;
  std::string kind;  // as read from the update object (empty when absent)
};

// The params of a "session/update" (or its extension forms) as events.
SessionUpdateEvents translate_session_update(const Json& params);
// The same, moving texts and update objects out of params the caller gives up instead of copying them.
SessionUpdateEvents translate_session_update(Json&& params);

// The Usage event ("context_size") that a params' "_meta" context size adds after `events`: none when
// `meta` holds none, it is zero, or a Usage event already reports that total.
void add_context_size_usage(const Json* meta, std::vector<AcpEvent>& events);
// The same from the meta's context size member (the first present spelling), or nothing without one.
void add_context_size_total(const Json* total, std::vector<AcpEvent>& events);

std::optional<AcpEvent::Usage> parse_usage_update(std::string_view kind, const Json& update);
std::optional<AcpEvent::Compaction> parse_compaction_update(std::string_view kind, const Json& update);
std::optional<AcpEvent::Goal> parse_goal_update(const Json& update);
AcpEvent::Hook parse_hook_update(std::string_view kind, const Json& update);

AcpEvent::PermissionRequest parse_permission_request(uint64_t rpc_id, const Json& params);

struct AskUserRequest {
  std::vector<AskUserQuestion> questions;
  std::optional<std::string> tool_call_id;
};
AskUserRequest parse_ask_user_request(const Json& params);
std::optional<AskUserQuestion> parse_ask_user_question(const Json& value, size_t position);

// The agent's exit-plan-mode request as a Plan event waiting under `rpc_id`.
AcpEvent::Plan parse_exit_plan_request(uint64_t rpc_id, const Json& params);

// The Usage event ("turn_completed") of a reply's usage value.
AcpEvent::Usage parse_reply_usage(const Json& usage);

// A stop reason at `primary`, else at `secondary`: a string as it is, anything else "end_turn".
std::string stop_reason_from(const Json* primary, const Json* secondary);

}  // namespace morvet
