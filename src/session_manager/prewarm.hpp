// The pre-warm slot's filling: one agent process spawned, initialized and authenticated ahead of a session.
#pragma once
#include <chrono>
#include <memory>

#include "session_manager/session_core.hpp"

namespace morvet {

// Fills the pre-warm slot unless it is spawning, or (without `force`) holds a live process or another
// agent process is running; `force` replaces a ready process.
void prewarm_agent_process(const std::shared_ptr<SessionCore>& m, bool force);
// Starts the startup pre-warm once its delay has passed, unless `cancel_startup_prewarm` came first.
void prewarm_after_startup(const std::shared_ptr<SessionCore>& m, std::chrono::milliseconds delay);
// No startup pre-warm starts after it; one in progress runs on.
void cancel_startup_prewarm(SessionCore& m);
// The same, and a startup pre-warm in progress waited for.
void stop_startup_prewarm(SessionCore& m);

}  // namespace morvet
