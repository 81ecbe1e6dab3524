// The decision on an agent's permission request for the live session.
#pragma once
#include "acp/events.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

class RoutedLive;

// Decides the permission request of the live chat the routing found (`live`): outside a running turn by the policy
// alone; in a turn by the policy and the session's grants, then the reviewer where the policy asks for it, else the
// user's answer, asked through the permission prompt. The answer goes to that chat's agent, and a request left to the
// user is that chat's, wherever it is by then.
void apply_permission_request(SessionCore& m, RoutedLive& live, const AppHandle& app,
                              const AcpEvent::PermissionRequest& ev);

}  // namespace morvet
