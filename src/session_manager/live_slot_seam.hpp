// The test seam into the manager's live slot, for other folders' tests that plant a live session.
#pragma once
#include <functional>
#include <optional>

#include "session_manager/manager.hpp"

namespace morvet {

// Other folders' tests plant a live session without a connect (and read or change the one they planted)
// through this alone; the app reaches the live session through the manager's operations, and the folder's
// own tests reach the core (tests/session_manager/core_access.hpp).
struct LiveSlotSeam {
  // Runs `fn` on the live slot, empty or not, under its lock.
  static void with(SessionManager& m, const std::function<void(std::optional<SessionEntry>&)>& fn);
};

}  // namespace morvet
