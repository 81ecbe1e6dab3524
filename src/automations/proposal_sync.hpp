// The application's side of the always-on folder: registering the projects, ticking while the daemon
// is silent, and collecting the waiting proposal cards (each delivered once).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "automations/always_on_status.hpp"
#include "automations/proposed_action.hpp"
#include "core/result.hpp"
#include "stores/projects.hpp"

namespace morvet {

struct AlwaysOnSyncResult {
  std::vector<ProposedAction> cards;  // oldest createdAt first
  AlwaysOnStatus status;
};
Json serialize_always_on_sync(const AlwaysOnSyncResult& result);

// True when some project's normalised folder is exactly `root`.
bool project_has_root(const std::vector<Project>& projects, std::string_view root);

// Every parseable card of the spool, oldest first; the files delivered are removed. Never fails.
std::vector<ProposedAction> sync_always_on();

// Registers the projects, ticks when the heartbeat is not fresh, collects the cards and reports the
// status. Syncs of this process take turns, so a card reaches one of them only.
Result<AlwaysOnSyncResult> run_always_on_sync(BackgroundAgents& agents = system_background_agents(),
                                              UtcTime now = utc_now(), std::string_view zone = {});

}  // namespace morvet
