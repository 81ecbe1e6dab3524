// The process budget snapshot: how many agent processes run in each tier, and the two pool settings.
#include <limits>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/process_limit.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

uint32_t saturating_add(uint32_t a, uint32_t b) {
  const uint64_t sum = static_cast<uint64_t>(a) + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

uint32_t count_of(const std::vector<std::string>& ids) {
  return ids.size() > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                           : static_cast<uint32_t>(ids.size());
}

}  // namespace

Json process_budget_snapshot_json(SessionManager& mgr) {
  const AppSettings settings = load_settings();
  const WarmProcesses w = mgr.warm_processes();
  const uint32_t live = count_of(w.live), background = count_of(w.background), parked = count_of(w.parked);
  const uint32_t busy = saturating_add(live, background);
  Json out = Json::object();
  out["live"] = live;
  out["background"] = background;
  out["parked"] = parked;
  out["totalWarm"] = saturating_add(busy, parked);
  out["busy"] = busy;
  out["maxConcurrent"] = effective_process_limit(settings.maxConcurrentAgents);
  out["idleMinutes"] = effective_idle_minutes(settings.agentIdleMinutes);
  out["liveSessionIds"] = w.live;
  out["backgroundSessionIds"] = w.background;
  out["parkedSessionIds"] = w.parked;
  out["available"] = true;
  return out;
}

void bind_process_budget_commands(CommandBodies& b) {
  b.bind("process_budget_snapshot", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    return process_budget_snapshot_json(*app.sessions);
  });
}

}  // namespace morvet
