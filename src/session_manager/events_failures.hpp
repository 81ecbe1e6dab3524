// Turn failures: the retry abort decision, the pending requests an agent exit withdraws.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

inline constexpr uint32_t kRetryBudgetCap = 15;

// The agent's maximum retries as shown and used: 0 counts as 1, above 15 as 15.
uint32_t retry_budget(uint32_t max_retries);
// True when this retry report means the turn has failed.
bool retry_is_aborting(uint32_t attempt, uint32_t max_retries, std::string_view status, std::string_view reason);

// {"askUserRpcId","permissionRpcId","planRpcId","sessionId"}; none when nothing is pending.
std::optional<Json> pending_rpc_ids_payload(const SessionEntry& e);
// The payload above, after which the pending requests are cleared; none (and no change) when nothing is pending.
std::optional<Json> take_pending_gates(SessionEntry& e);

// True while the entry still has a turn: a prompt, tool call, streaming message or stop reason, or a running state.
bool turn_is_running(const SessionEntry& e);

}  // namespace morvet
