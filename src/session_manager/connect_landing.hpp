// The landing of the process a connect opened its chat on, in the chat's live entry, for the roads that open
// one (a cold spawn, a warm reuse); for the files of session_manager/ only.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "session_manager/connect_context.hpp"

namespace morvet {

// Whether this connect is still its chat's: the live slot holds the entry it made, still connecting, and
// the chat's delete has not begun. A disconnect, delete, project change, soft respawn or another chat's
// connect ends it by taking that entry (or by the delete); each step of the connect looks before it waits
// or starts anything, and answers `finish_connect_entry` when it no longer goes on.
bool connect_goes_on(SessionCore& m, const ConnectContext& c);
// Lands the process a connect opened its chat on in the chat's live entry, edited by `edit`, in one move
// (the process leaves the connect's transit in it), and answers the slot's snapshot. When the slot no
// longer holds the entry this connect made, another act having taken it meanwhile, `edit` is not called: the
// process is let go and the chat's own state (disconnected) is emitted and answered; so too once the chat's
// delete has begun, its entry then taken out of the slot.
SessionSnapshot land_connected_process(SessionCore& m, const ConnectContext& c,
                                       const std::shared_ptr<AcpClient>& client, const std::string& label,
                                       const std::function<void(SessionEntry&)>& edit);
// The end of a connect that opened no process (or whose process failed and was ended): `edit` on the entry it
// made when the slot still holds it, else the chat's own state; emitted and answered either way. Once the
// chat's delete has begun, the entry leaves the slot and the chat is answered disconnected.
SessionSnapshot finish_connect_entry(SessionCore& m, const ConnectContext& c,
                                     const std::function<void(SessionEntry&)>& edit);

}  // namespace morvet
