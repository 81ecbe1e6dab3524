// The agent process limit and the idle time before recycling, and the notices that name them.
#include "session_manager/process_limit.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace morvet {

// Clamps the two settings to their ranges and builds the notices for a refused connect and a
// recycled process. The message and the event clamp the limit again, which leaves a value already
// in range unchanged, so a raw 0 is shown as 1 and a raw 40 as 32.
uint32_t effective_process_limit(uint32_t configured) {
  if (configured == 0) return 1;
  return configured > kMaxProcessLimit ? kMaxProcessLimit : configured;
}

uint32_t effective_idle_minutes(uint32_t configured) {
  if (configured == 0) return 1;
  // The ceiling is one day in minutes: 2000 gives 1440.
  return configured > 1440 ? 1440 : configured;
}

std::string process_limit_message(uint32_t limit) {
  return fmt::format(
      "Agent process limit reached (max {} concurrent). Idle parked chats were already reclaimed; stop a running turn "
      "or raise the limit in Settings → Runtime → Process pool.",
      effective_process_limit(limit));
}

void emit_process_limit(const AppHandle& app, const std::string& session_id, uint32_t limit) {
  SortedJson p;
  p["sessionId"] = session_id;
  p["maxConcurrentAgents"] = effective_process_limit(limit);
  p["code"] = "PROCESS_LIMIT";
  p["message"] = process_limit_message(limit);
  // The sorted object becomes the Json payload by way of its text.
  emit_event(app, "session://process_limit", Json::parse(p.dump()));
}

void emit_idle_recycled(const AppHandle& app, const std::string& session_id, const std::string& reason) {
  emit_event(app, "session://idle_recycled", Json{{"reason", reason}, {"sessionId", session_id}});
}

}  // namespace morvet
