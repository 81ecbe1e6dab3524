// The front-end payloads of agent events shared by the live and background handling.
#pragma once
#include <string>
#include <vector>

#include "acp/events.hpp"
#include "core/json.hpp"

namespace morvet {

// Keys in alphabetical order.
Json usage_event_payload(const std::string& session_id, const AcpEvent::Usage& u);
Json goal_event_payload(const std::string& session_id, const AcpEvent::Goal& g);
Json hook_event_payload(const std::string& session_id, const AcpEvent::Hook& h);
Json plan_event_payload(const std::string& session_id, const AcpEvent::Plan& p);
Json ask_user_event_payload(const std::string& session_id, const AcpEvent::AskUser& a);
Json ask_user_questions_json(const std::vector<AskUserQuestion>& questions);

}  // namespace morvet
