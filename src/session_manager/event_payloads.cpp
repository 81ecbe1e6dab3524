// The front-end payloads of agent events shared by the live and background handling.
#include "session_manager/event_payloads.hpp"

namespace morvet {

// Turns agent event structs into JSON objects, reading only the arguments and touching no session
// state or lock. The session id is the caller's: the live handlers read it from the entry under
// its lock and emit the payload after letting go. Fields passed through json_or_null have their
// key set with or without a value, so an object's top-level keys stay the same from event to
// event. The ask-user payload nests the array that ask_user_questions_json builds.
Json usage_event_payload(const std::string& session_id, const AcpEvent::Usage& u) {
  Json j = Json::object();
  j["cacheCreationTokens"] = json_or_null(u.cache_creation_tokens);
  j["cachedReadTokens"] = json_or_null(u.cached_read_tokens);
  j["contextWindow"] = json_or_null(u.context_window);
  j["costUsdTicks"] = json_or_null(u.cost_usd_ticks);
  j["historyTokens"] = json_or_null(u.history_tokens);
  j["inputTokens"] = json_or_null(u.input_tokens);
  j["outputTokens"] = json_or_null(u.output_tokens);
  j["percentage"] = json_or_null(u.percentage);
  j["reasoningTokens"] = json_or_null(u.reasoning_tokens);
  j["sessionId"] = session_id;
  j["source"] = u.source;
  j["systemTokens"] = json_or_null(u.system_tokens);
  j["toolsTokens"] = json_or_null(u.tools_tokens);
  j["totalTokens"] = json_or_null(u.total_tokens);
  return j;
}

// Unlike usage, the live handler sends this even when no prompt is in flight.
Json goal_event_payload(const std::string& session_id, const AcpEvent::Goal& g) {
  Json j = Json::object();
  j["completedDeliverables"] = json_or_null(g.completed_deliverables);
  j["currentDeliverableTitle"] = json_or_null(g.current_deliverable_title);
  j["currentSubagentRole"] = json_or_null(g.current_subagent_role);
  j["goalId"] = json_or_null(g.goal_id);
  j["lastClassifierVerdict"] = json_or_null(g.last_classifier_verdict);
  j["sessionId"] = session_id;
  j["totalDeliverables"] = json_or_null(g.total_deliverables);
  j["update"] = g.update;
  j["verifyingCompletion"] = json_or_null(g.verifying_completion);
  return j;
}

Json hook_event_payload(const std::string& session_id, const AcpEvent::Hook& h) {
  Json j = Json::object();
  j["detail"] = h.detail;
  j["eventName"] = h.event_name;
  j["kind"] = h.kind;
  j["ok"] = json_or_null(h.ok);
  j["sessionId"] = session_id;
  j["toolName"] = json_or_null(h.tool_name);
  j["update"] = h.update;
  return j;
}

Json plan_event_payload(const std::string& session_id, const AcpEvent::Plan& p) {
  Json j = Json::object();
  j["body"] = json_or_null(p.plan);
  j["entries"] = p.entries;
  j["rpcId"] = json_or_null(p.rpc_id);
  j["sessionId"] = session_id;
  j["toolCallId"] = json_or_null(p.tool_call_id);
  // Tests presence, not value: an rpc id of 0 gives rpcId 0 and waiting false, while no id gives
  // waiting true.
  j["waiting"] = !p.rpc_id.has_value();
  return j;
}

// Questions and choices keep their order. No questions gives [], and a question without choices
// still has "options": [].
Json ask_user_questions_json(const std::vector<AskUserQuestion>& questions) {
  Json out = Json::array();
  for (const auto& q : questions) {
    Json options = Json::array();
    for (const auto& c : q.choices) {
      Json o = Json::object();
      o["id"] = c.id;
      o["label"] = c.label;
      // Left out when absent, not set to null, so a reader must check for the key.
      if (c.description) o["description"] = *c.description;
      options.push_back(std::move(o));
    }
    Json jq = Json::object();
    jq["id"] = q.id;
    jq["question"] = q.question;
    jq["options"] = std::move(options);
    jq["multiSelect"] = q.multi_select;
    out.push_back(std::move(jq));
  }
  return out;
}

Json ask_user_event_payload(const std::string& session_id, const AcpEvent::AskUser& a) {
  Json j = Json::object();
  j["questions"] = ask_user_questions_json(a.questions);
  // The same id the live handler stores as ask_user_request_id before emitting this.
  j["rpcId"] = a.rpc_id;
  j["sessionId"] = session_id;
  j["toolCallId"] = json_or_null(a.tool_call_id);
  return j;
}

}  // namespace morvet
