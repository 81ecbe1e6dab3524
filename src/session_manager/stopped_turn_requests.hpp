// The agent's requests no chat takes (a stopped turn's, one reviewed across its turn's end, one routed to no chat):
// each answered "cancelled", never shown.
#pragma once
#include <cstdint>
#include <optional>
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

// A request the app held with no lock while it judged it (its reviewer may take seconds), seen first in turn
// `turn_id` of its chat (none: in no turn): whether that turn has ended since (a stop, which could not answer a request
// it did not know of, or a next turn begun). Judged under the tier's lock, in the look that would take the request.
bool request_turn_ended(const SessionEntry& e, const std::optional<std::string>& turn_id);
// Such a request answered "cancelled", as the stop would have answered it had it been recorded, and logged: not
// decided or shown for a turn already ended. (A stop that lands after the look that judged it, as its decision goes
// out, finds it unrecorded as before: the decision then follows the stop's cancel.)
void cancel_permission_of_ended_turn(AcpClient* client, uint64_t id, const std::string& session_id);
// The look that would take such a request found its chat in a tier (`found`) and judged its turn there (`ended`):
// answers it "cancelled" when that turn has ended, or when the chat is gone though the request came in a turn (a
// stopped background chat is parked). True when it was answered; a request seen in no turn is left to its caller.
bool cancel_if_turn_ended(AcpClient* client, uint64_t id, const std::string& session_id,
                          const std::optional<std::string>& turn_id, bool found, bool ended);

// A request that reached no chat (no chat of its process is shown or runs a turn, two of them run one, or its chat
// kept moving): answered "cancelled" at once and logged, as no window shows it and its agent would otherwise wait on
// it for good. True when the event is such a request.
bool cancel_unrouted_request(SessionCore& m, const std::string& process_label, const AcpEvent& event);

}  // namespace morvet
