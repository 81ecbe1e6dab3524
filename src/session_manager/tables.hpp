// The session manager's tables, for the files of session_manager/ and their tests; no other folder includes it.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/thread_group.hpp"
#include "net/runtime.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/types.hpp"

namespace morvet {

// The manager's tables, each behind its own short-held mutex. They are the manager's own: the files of
// session_manager/ reach them here, every other folder through the manager's operations.
class SessionTables {
 public:
  std::mutex live_mu;
  std::optional<SessionEntry> live;
  // Held (before live_mu) from taking a live snapshot to emitting it, by the paths that race each
  // other (the connect and the agent's events), so an older snapshot never lands after a newer one.
  std::mutex state_emit_mu;
  std::mutex background_mu;
  std::map<std::string, SessionEntry> background;
  std::mutex parked_mu;
  std::map<std::string, ParkedProcess> parked;
  std::mutex prewarm_mu;
  PrewarmSlot prewarm;
  ToolIdentityMap tool_identities;
  // The threads of the turns in flight (prompt tasks and mock replies).
  ThreadGroup turn_tasks{"morvet_gui_lib::session_manager::turn_tasks", "turn task"};
  // The periodic passes over the tables, last so that they stop before the tables go.
  runtime::Timer watchdog_timer;
  runtime::Timer idle_recycle_timer;
  // The pre-warm a moment after the app's start.
  runtime::Timer prewarm_timer;
};

}  // namespace morvet
