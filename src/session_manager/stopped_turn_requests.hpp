// The agent's requests no chat takes (a stopped turn's, one routed to no chat): each answered "cancelled", never
// shown.
#pragma once
#include <cstdint>
#include <string>

#include "acp/client.hpp"
#include "acp/events.hpp"
#include "core/result.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// The three requests on which a turn waits for the user.
enum class TurnRequestKind { Question, PlanReview, Permission };

// Answers the agent's request `id` of that kind "cancelled", as a stop or an interjection answers those it finds
// open.
Status cancel_turn_request(AcpClient& client, TurnRequestKind kind, uint64_t id);

// A request that crossed the stop's cancel: it comes from a process on which no turn runs and no connect opens, after
// the user stopped the turn of a chat of that process and before the agent has answered the cancelled prompt, so it
// can only be that turn's. It is answered "cancelled" at once and logged, as the stop would have answered it a moment
// earlier; shown, it would ask the user about a turn already ended. True when it was.
bool cancel_stopped_turns_request(SessionCore& m, const std::string& process_label, const AcpEvent& event);

// A request that reached no chat (no chat of its process is shown or runs a turn, two of them run one, or its chat
// kept moving): answered "cancelled" at once and logged, as no window shows it and its agent would otherwise wait on
// it for good. True when the event is such a request.
bool cancel_unrouted_request(SessionCore& m, const std::string& process_label, const AcpEvent& event);

}  // namespace morvet
