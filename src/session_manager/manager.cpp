// The session manager's making and ending: the tables it owns.
#include "session_manager/manager.hpp"

#include "session_manager/tables.hpp"

namespace morvet {

SessionManager::SessionManager(SessionTimings timings)
    : tables_(std::make_unique<SessionTables>()),
      live_mu(tables_->live_mu),
      live(tables_->live),
      state_emit_mu(tables_->state_emit_mu),
      background_mu(tables_->background_mu),
      background(tables_->background),
      parked_mu(tables_->parked_mu),
      parked(tables_->parked),
      prewarm_mu(tables_->prewarm_mu),
      prewarm(tables_->prewarm),
      tool_identities(tables_->tool_identities),
      turn_tasks(tables_->turn_tasks),
      watchdog_timer(tables_->watchdog_timer),
      idle_recycle_timer(tables_->idle_recycle_timer),
      prewarm_timer(tables_->prewarm_timer),
      timings_(timings) {}

SessionManager::~SessionManager() = default;

}  // namespace morvet
