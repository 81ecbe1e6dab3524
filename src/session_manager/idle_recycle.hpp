// Idle recycling: the periodic pass that lets go of agent processes idle past the configured minutes.
#pragma once
#include <memory>

#include "session_manager/snapshots.hpp"

namespace morvet {

class SessionCore;

// One pass: dead records pruned, ready background sessions parked, parked groups idle past the limit and
// an idle live session let go, a dead pre-warmed process dropped.
void run_idle_recycle_pass(SessionCore& m, const AppHandle& app);
// Starts the idle recycling: a pass at once, then one every idle tick, for as long as the manager lives.
void start_idle_recycle_loop(const std::shared_ptr<SessionCore>& m, const AppHandle& app);
// Stops it; returns once no pass runs.
void stop_idle_recycle_loop(SessionCore& m);

}  // namespace morvet
