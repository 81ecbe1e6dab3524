// The decision on an agent's permission request for the live session.
#pragma once
#include "acp/events.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// Decides the live session's permission request: outside a running turn by the policy alone; in a turn
// by the policy and the session's grants, then the reviewer where the policy asks for it, else the
// user's answer, asked through the permission prompt.
void apply_permission_request(SessionCore& m, const AppHandle& app, const AcpEvent::PermissionRequest& ev);

}  // namespace morvet
