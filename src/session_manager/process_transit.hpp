// The processes an act holds between two tier moves, and the check that every agent process is in a tier.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

class AcpClient;
class SessionCore;

// ---- the tier moves (session_manager/tables.hpp): a path that moves an agent process between tiers or out of
// them holds them for the whole move; a process an act holds between two moves is in transit ----
// A process the manager has just started, noted among those it started and in transit until the act that
// started it lands it in a tier (`leave_transit` in the landing's move) or ends it. `counted`: whether the
// process limit counts it (a pre-warm's is not). `connecting_chat`: the chat whose connect started it.
void hold_started_process(SessionCore& m, const std::shared_ptr<AcpClient>& client, const std::string& label,
                          bool counted, const std::string& connecting_chat = {});
// A process taken out of the tiers to be landed or ended later by the same act, in transit meanwhile.
void hold_in_transit(SessionCore& m, const std::shared_ptr<AcpClient>& client, const std::string& label, bool counted,
                     const std::string& connecting_chat = {});
// Ends the processes a connect of the chat holds in transit (all connects' when `session_id` is empty), so
// that its waits on the agent end at once and it answers the chat's own state; in one move. How many.
size_t end_connects_in_transit(SessionCore& m, const std::string& session_id);
void leave_transit(SessionCore& m, const std::shared_ptr<AcpClient>& client);
// Ends `client`'s agent process, in the caller's move (or one of its own): the kill is sent now and the
// process counted by the limit until it ends; its end is awaited once the outermost hold of the moves is
// let go, so the act returns when it is gone and no other act waits on it meanwhile.
void end_agent_process(SessionCore& m, const std::shared_ptr<AcpClient>& client);
// The processes ended in moves whose ends are still awaited and that the limit counts (those out of every
// tier and transit: one still held in a tier is counted there).
uint32_t count_ending_processes(SessionCore& m);
// Waits until every counted ending process has ended or passed its bound; with no table lock held.
void await_counted_endings(SessionCore& m);
// The pids of the agent processes the manager started that still run in no tier and in no act's transit:
// none unless a path dropped one between two tables.
std::vector<int> untiered_agent_pids(SessionCore& m);
// Logs each of them as an error that names `act`, after it (and the acts that ended meanwhile), on a thread
// of its own: the act waits for nothing.
void check_every_agent_tiered(SessionCore& m, std::string_view act);

}  // namespace morvet
