// The one check an agent process passes before it joins the live, background and parked tiers: room
// made by recycling parked processes, else the connect refused at the process limit.
#pragma once
#include <optional>

#include "session_manager/connect_context.hpp"

namespace morvet {

// Makes room for one more agent process in the counted tiers, whether the connect is about to spawn it
// or to adopt the pre-warmed one: dead records are dropped, idle background sessions parked, and the
// parked processes that have waited longest recycled ("capacity") until the warm count is below the
// limit. Nothing when there is room; else the live entry is refused with PROCESS_LIMIT (its event and
// its state sent) and its snapshot is returned. Processes already sent their kill count until they end:
// with `wait` given, the judgement sets `*wait` instead when only they fill the limit, for the caller to
// await their ends (`await_counted_endings`) and ask again; without it, the door awaits them itself. The
// caller holds no table lock.
std::optional<SessionSnapshot> admit_agent_process(SessionCore& m, const ConnectContext& c, bool* wait = nullptr);

}  // namespace morvet
