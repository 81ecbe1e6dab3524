// Changes to the running sessions from outside a turn: soft respawn, the MCP hot update, permission policy
// and model changes, disconnecting the live session and recycling every agent process.
#pragma once
#include <string>

#include "core/result.hpp"
#include "session_manager/snapshots.hpp"

namespace morvet {

class SessionCore;

// Ends the live session's process (unless it is mid-turn) so that its next send reconnects; the
// front-end is told why.
void soft_respawn_live_sessions(SessionCore& m, const AppHandle& app, const std::string& reason);
// The same after a settings change.
void soft_respawn_after_settings(SessionCore& m, const AppHandle& app);
// Sends the live session's agent its project's MCP servers; a soft respawn when that cannot be done.
void push_mcp_servers_to_sessions(SessionCore& m, const AppHandle& app);
// The live session's permission policy, saved; its process respawned when the policy changed.
void apply_permission_policy(SessionCore& m, const AppHandle& app, const std::string& policy_text);

// Leaves the live slot empty: a session with a running process goes to the background, one without it
// is dropped.
SessionSnapshot disconnect_live_session(SessionCore& m, const AppHandle& app);
// The live session's model, in its records and its agent.
Status set_live_model(SessionCore& m, const std::string& model_id);
// Ends every agent process (live, background, parked, pre-warmed), invalidating the requests they left
// pending, and waits for the turns in flight to end.
void recycle_all_agents(SessionCore& m, const AppHandle& app, const std::string& reason);

}  // namespace morvet
