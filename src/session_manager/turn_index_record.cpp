// The chat's index record as a running turn writes it: the fields the turn owns, and the time of a write.
#include "session_manager/turn_index_record.hpp"

namespace morvet {

UtcTime journal_now() { return utc_now(); }

Status patch_session_meta(const std::string& session_id, const std::function<void(SessionMeta&)>& edit,
                          const StoreWriteOptions& options) {
  return update_sessions_index(
      [&](std::vector<SessionMeta>& records) -> Result<bool> {
        for (auto& r : records) {
          if (r.id == session_id) {
            edit(r);
            return true;
          }
        }
        return false;
      },
      options);
}

// Flushed to disk with the journal's own save: a save while the answer streams is not.
void touch_updated_at(SessionEntry& e, bool sync) {
  UtcTime now = journal_now();
  e.meta.updatedAt = now;
  StoreWriteOptions options;
  options.sync = sync;
  (void)patch_session_meta(
      e.session_id, [&](SessionMeta& m) { m.updatedAt = now; }, options);
}

}  // namespace morvet
