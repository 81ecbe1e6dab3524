// The chat's index record as a running turn writes it: the fields the turn owns, and the time of a write.
#pragma once
#include <functional>
#include <string>

#include "core/result.hpp"
#include "core/store_lock.hpp"
#include "core/time_format.hpp"
#include "session_manager/session_core.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

// Read-modify-write of only the fields this subsystem owns, on the stored index record under the
// store lock; a record that is no longer in the index is left deleted.
Status patch_session_meta(const std::string& session_id, const std::function<void(SessionMeta&)>& edit,
                          const StoreWriteOptions& options = {});

// The current UTC time of journal rows and index records.
UtcTime journal_now();

// Stamps the entry and its index record with the time of this write; flushed to disk only when `sync`.
void touch_updated_at(SessionEntry& e, bool sync);

}  // namespace morvet
