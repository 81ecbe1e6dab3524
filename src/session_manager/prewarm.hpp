// The pre-warm slot's filling: one agent process spawned, initialized and authenticated ahead of a session.
#pragma once
#include <chrono>
#include <memory>

#include "session_manager/session_core.hpp"

namespace morvet {

// Fills the pre-warm slot unless it is spawning, or (without `force`) holds a live process or another
// agent process is running; `force` replaces a ready process.
void prewarm_agent_process(const std::shared_ptr<SessionCore>& m, bool force);
// Starts the startup pre-warm once its delay has passed, unless `halt_periodic_passes` came first.
void prewarm_after_startup(const std::shared_ptr<SessionCore>& m, std::chrono::milliseconds delay);

}  // namespace morvet
