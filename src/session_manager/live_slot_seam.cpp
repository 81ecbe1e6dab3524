// The test seam into the manager's live slot.
#include "session_manager/live_slot_seam.hpp"

#include "session_manager/session_core.hpp"

namespace morvet {

void LiveSlotSeam::with(SessionManager& m, const std::function<void(std::optional<SessionEntry>&)>& fn) {
  m.core_->with_live_slot(fn);
}

}  // namespace morvet
