// The permission prompt: its payload from the agent's request, its place on the chat's entry, its events.
#include "session_manager/permission_prompt.hpp"

#include "core/text_util.hpp"
#include "platform/event_emitter.hpp"
#include "session_manager/stopped_turn_requests.hpp"

namespace morvet {

// Found by the JSON library through argument-dependent lookup, so `Json(payload)` in
// emit_permission_request builds the event body here.
void to_json(Json& j, const PermissionRequestPayload& p) {
  j = Json::object();
  j["rpcId"] = p.rpc_id;
  j["sessionId"] = p.session_id;
  j["toolCallId"] = p.tool_call_id;
  j["toolName"] = p.tool_name;
  j["title"] = p.title;
  j["preview"] = p.preview;
  j["scopeKey"] = p.scope_key;
  j["options"] = p.options;
  // Without a note the key is left out, not sent as null.
  if (p.review_note) j["reviewNote"] = *p.review_note;
}

// Runs inside the caller's look at the entry, so the check and the writes are one step; on false
// the caller cancels the request instead of showing a prompt.
bool pend_permission_request(SessionEntry& e, const std::optional<std::string>& turn_id,
                             const AcpEvent::PermissionRequest& ev, const std::string& scope_key) {
  // Checked before the first write: a request whose turn has ended leaves the entry as it was.
  if (request_turn_ended(e, turn_id)) return false;
  // These four fields describe one request and are replaced together, so the options, tool and
  // scope key belong to this id.
  e.permission_request_id = ev.rpc_id;
  e.pending_permission_request = ev.options;
  e.pending_permission_tool = ev.tool_name;
  e.pending_permission_scope_key = scope_key;
  return true;
}

PermissionRequestPayload permission_request_payload(const AcpEvent::PermissionRequest& ev,
                                                    const std::string& session_id, std::string_view raw,
                                                    const std::string& scope_key,
                                                    const std::optional<std::string>& review_note) {
  PermissionRequestPayload p;
  p.rpc_id = ev.rpc_id;
  p.session_id = session_id;
  p.tool_call_id = ev.tool_call_id;
  p.tool_name = ev.tool_name;
  p.title = ev.title;
  // `raw` is the request's whole params as JSON text; only its start goes into the prompt.
  p.preview = utf8_first_chars(raw, kPermissionPreviewChars);
  p.scope_key = scope_key;
  p.options = ev.options;
  p.review_note = review_note;
  return p;
}

Status emit_permission_request(const AppHandle& app, const PermissionRequestPayload& payload) {
  if (!app) return fail("no application handle");
  try {
    // The conversion to JSON is inside the try too, so a standard exception from it also becomes a
    // failed Status.
    app->emit("session://permission", Json(payload), std::nullopt);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

void emit_permissions_invalidated(const AppHandle& app, const std::vector<Json>& sessions) {
  // An empty list sends no event.
  if (sessions.empty()) return;
  emit_event(app, "session://permissions_invalidated", Json{{"reason", "agent_exit"}, {"sessions", sessions}});
}

}  // namespace morvet
