// The agent home's permission keys for a connect handed an agent it did not spawn, in one edit.
#pragma once

#include "session_manager/connect_context.hpp"

namespace morvet {

// The connect's permission keys (and settings.json), with the route's login and pins when
// `with_route`, and the spawn's switches an edit held back, all in one edit of config.toml; a connect
// that spawns its agent sets them in the spawn's one edit instead. Failures are logged.
void sync_connect_agent_home(const ConnectContext& c, bool with_route);

}  // namespace morvet
