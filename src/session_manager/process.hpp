// The process tiers: a session's agent process moved between the live slot, the background map and the
// parked map, freed when no session uses it any more, and described for diagnostics.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "session_manager/snapshots.hpp"
#include "session_manager/types.hpp"

namespace morvet {

class SessionCore;
struct TierMovesState;

// The live session leaves the slot: a busy one to the background, a submitted ready one parked with its
// process, one only viewed detached from its process (closed unless another session shares it).
void demote_live_session(SessionCore& m);
// The same inside the move the caller holds: `moves` is the tier moves' state its hold was handed.
void demote_live_session(TierMovesState& moves, SessionCore& m);
// A ready, idle background session parked with its process.
void park_background_session(SessionCore& m, const std::string& session_id);
// Every background session that is ready and idle, parked.
void park_idle_background_sessions(SessionCore& m);
// The parked record of that session as a ready entry, with the rows its chat keeps, handed to `place` to put
// in its next tier within the same move; false (and `place` not called) when it is not parked or its process
// died.
bool unpark_session(SessionCore& m, const std::string& session_id, const std::function<void(SessionEntry&&)>& place);
// Demotes the live session, announcing its state as the front-end is to see it once it is not live.
void release_live_slot(SessionCore& m, const AppHandle& app);
void prune_dead_parked_processes(SessionCore& m);
void prune_dead_background_sessions(SessionCore& m);
// Brings that session where a prompt can reach its process (background in place, or into the live slot).
Status ensure_promptable(SessionCore& m, const AppHandle& app, const std::string& session_id);
// Frees the `count` oldest parked processes (each with every parked session on it).
// The parked sessions taken out of their table, grouped by the process they share (the process's label
// first), in the table's order. The caller runs it inside the parked table's `with` and parks again what
// it keeps with `repark_group` there.
using ParkedGroups = std::vector<std::pair<std::string, std::vector<ParkedProcess>>>;
ParkedGroups take_parked_groups(std::map<std::string, ParkedProcess>& parked);
void repark_group(std::map<std::string, ParkedProcess>& parked, std::vector<ParkedProcess>& members);
void recycle_for_process_limit(SessionCore& m, const AppHandle& app, uint32_t count);
// Frees a process one session let go of: killed when no other session uses it, otherwise the agent is
// asked to forget that session (on a thread of its own) and the process runs on. Call with no table lock
// held; with the tier moves held when the process was taken out of a tier in the same move.
void release_process(SessionCore& m, std::shared_ptr<AcpClient> client, const std::string& process_label,
                     const std::string& session_id, const std::optional<std::string>& agent_session_id);
// The same for a group of parked sessions on one process, taken out of the parked map.
void free_parked_group(SessionCore& m, std::vector<ParkedProcess>& members);
// The same on a thread of its own, for a move (no move waits on the agent; the process stays where its other
// records keep it).
void evict_sessions_later(SessionCore& m, std::shared_ptr<AcpClient> client, std::vector<std::string> ids);
// Asks the agent to forget those sessions (soft: a failure is logged).
void evict_sessions(SessionCore& m, const std::shared_ptr<AcpClient>& client,
                    const std::vector<std::string>& agent_session_ids);
// The session's tier and process, for diagnostics; none when no tier holds it.
std::optional<Json> describe_session_process(SessionCore& m, const std::string& session_id);

}  // namespace morvet
