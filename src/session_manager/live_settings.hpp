// The live session's effort and mode: changed in its live record and saved to its stored one outside the
// tables' locks, a save the index refuses kept and saved again later.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "session_manager/manager_types.hpp"

namespace morvet {

class SessionCore;

// The live session's effort or mode, in its live and stored records; nothing without a live session. The
// record is saved outside the live slot's lock; a save the index refuses is kept, told in lastError and
// saved again with the kept rows (kept_rows' save_kept_unsaved).
LiveSettingChange set_live_session_effort(SessionCore& m, const std::string& effort);
LiveSettingChange set_live_session_mode(SessionCore& m, const std::string& mode);
// Saves the live settings the session keeps unsaved after a failed save: true when some were saved,
// false when none was kept, the store's text when they are still not saved.
Result<bool> save_kept_live_settings(SessionCore& m, const std::string& session_id);

}  // namespace morvet
