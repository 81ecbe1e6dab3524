// The fork mark a session's next connect reads, kept in its stored record.
#include "session_manager/fork_mark.hpp"

#include <optional>
#include <vector>

#include "core/time_format.hpp"
#include "session_manager/optional_text.hpp"

namespace morvet {

Result<SessionMeta> set_fork_agent_session(const std::string& session_id, bool value) {
  std::optional<SessionMeta> updated;
  auto st = update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    for (auto& r : records) {
      if (r.id != session_id) continue;
      r.forkAgentSession = value && !blank(r.agentSessionId);
      r.updatedAt = utc_now();
      updated = r;
      return true;
    }
    return false;
  });
  if (!st) return fail(st.error());
  if (!updated) return fail("session not found");
  return *updated;
}

}  // namespace morvet
