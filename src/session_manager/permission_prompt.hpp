// The permission prompt, its place on the chat's entry and its invalidation: the payload of `session://permission`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

struct PermissionRequestPayload {
  uint64_t rpc_id = 0;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  std::string title;
  std::string preview;
  std::string scope_key;
  Json options;
  std::optional<std::string> review_note;
};
void to_json(Json& j, const PermissionRequestPayload& p);

inline constexpr size_t kPermissionPreviewChars = 2000;
// The payload of an agent's permission request; `raw` is the request's params as text, whose first
// 2000 characters are the preview.
PermissionRequestPayload permission_request_payload(const AcpEvent::PermissionRequest& ev,
                                                    const std::string& session_id, std::string_view raw,
                                                    const std::string& scope_key,
                                                    const std::optional<std::string>& review_note);

// The request put on its chat's entry as the one the user is asked, in the look that judges its turn (seen first in
// `turn_id`): false, and nothing put, when that turn has ended since (request_turn_ended).
bool pend_permission_request(SessionEntry& e, const std::optional<std::string>& turn_id,
                             const AcpEvent::PermissionRequest& ev, const std::string& scope_key);

Status emit_permission_request(const AppHandle& app, const PermissionRequestPayload& payload);
void emit_permissions_invalidated(const AppHandle& app, const std::vector<Json>& sessions);

}  // namespace morvet
