// The landing of the process a connect opened its chat on, in the chat's live entry, for the roads that open
// one (a cold spawn, a warm reuse); for the files of session_manager/ only.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "session_manager/connect_context.hpp"

namespace morvet {

// Lands the process a connect opened its chat on in the chat's live entry, edited by `edit`, in one move
// (the process leaves the connect's transit in it), and answers the slot's snapshot. When the slot no
// longer holds the entry this connect made, another act having taken it meanwhile, `edit` is not called: the
// process is let go and the chat's own state (disconnected) is emitted and answered.
SessionSnapshot land_connected_process(SessionCore& m, const ConnectContext& c,
                                       const std::shared_ptr<AcpClient>& client, const std::string& label,
                                       const std::function<void(SessionEntry&)>& edit);
// The end of a connect that opened no process (or whose process failed and was ended): `edit` on the entry it
// made when the slot still holds it, else the chat's own state; emitted and answered either way.
SessionSnapshot finish_connect_entry(SessionCore& m, const ConnectContext& c,
                                     const std::function<void(SessionEntry&)>& edit);

}  // namespace morvet
