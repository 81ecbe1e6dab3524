// The exit's order: what the workbench started ends before the process does.
#pragma once
#include <chrono>

#include "commands/app_context.hpp"

namespace morvet {

// At exit, agents whose input was closed get this long together to end, then SIGTERM, and SIGKILL
// after the second pause.
inline constexpr std::chrono::seconds kAgentExitGrace{3};
inline constexpr std::chrono::seconds kAgentTermGrace{1};
// The commands taken before the quit get this long from its start to be answered before the bridge closes:
// a store's lock time and its write.
inline constexpr std::chrono::seconds kCommandAnswerWait{5};
// What is left of the background threads then gets this long to honour its stop before it is let go.
inline constexpr std::chrono::seconds kThreadStopWait{2};

// The run loop's exit: the mirror, the relay and the chat bridge stop (remote turns with them).
void stop_exit_services(AppContext& app);

// After the run loop: the terminals close, the agents end with what they started (a scheduled run or a
// pre-warm that was starting one ends with it), their turns settle with their closing saves, then every
// background thread is asked to stop and waited for, at most kThreadStopWait.
void end_app_work(AppContext& app);

}  // namespace morvet
