// The live slot's session and project ids, read together.
#pragma once
#include "session_manager/manager_types.hpp"

namespace morvet {

class SessionCore;

LiveSessionIds snapshot_session_ids(SessionCore& m);

}  // namespace morvet
