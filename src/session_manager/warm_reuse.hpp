// A connect's reuse of a running agent process, for the connect steps (session_manager/connect.cpp).
#pragma once
#include <optional>

#include "session_manager/connect_context.hpp"

namespace morvet {

// Opens the connect's session on the pre-warmed process (once the process limit has made room for it),
// else on a parked or background one that fits (the reasons the others were turned down are logged);
// none when no process fits or opening failed. The snapshot of the refusal when the pre-warmed process
// fit but the limit left no room.
std::optional<SessionSnapshot> connect_reuse(SessionCore& m, ConnectContext& c);

}  // namespace morvet
