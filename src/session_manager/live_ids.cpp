// The live slot's ids: the session from the live slot, its project from the sessions index.
#include "session_manager/live_ids.hpp"
#include "session_manager/tables.hpp"

#include <mutex>

#include "session_manager/session_core.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

LiveSessionIds snapshot_session_ids(SessionCore& m) {
  LiveSessionIds ids;
  ids.session_id = tables(m).live.session_id();
  if (!ids.session_id) return ids;
  for (const auto& meta : load_sessions_index()) {
    if (meta.id == *ids.session_id) {
      ids.project_id = meta.projectId;
      break;
    }
  }
  return ids;
}

}  // namespace morvet
