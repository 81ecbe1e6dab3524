// The exit's order: what the workbench started ends before the process does, within one deadline.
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
// The whole exit, from the quit's start: every step's wait shares this one deadline, and what still runs at
// it is let go and named, so that the steps' own bounds never add up.
inline constexpr std::chrono::seconds kExitDeadline{10};

// The quit began: the exit's deadline is set and the mirror's, the relay's and the chat bridge's stop begins
// (remote turns with them) on a thread of its own; returns at once.
void stop_exit_services(AppContext& app);

// Beside it, also at once and each on a thread of its own: the saves of the turns in flight (cut, their
// answers so far and end rows) and the end of every agent and of what the app started (the one place where
// every runner child of ours is ended). The scheduler, the official home's refresh and the sessions'
// passes are halted first. A second call does nothing.
void start_ending_app_work(AppContext& app);

// After the run loop: the steps above (begun here if they were not), waited for until the deadline, then
// the scheduled run or pre-warm that was starting an agent, the turns' settle and the rows a failed save
// kept (saved again, what the disk still refuses named in the log), then every background thread asked
// to stop and waited for, at most kThreadStopWait and no later than the deadline allows. A step the
// deadline cuts is named in the log and let go.
void end_app_work(AppContext& app);

// What is left of the exit's time (zero once past the deadline, the whole of it before the quit began), and
// `floor` at least: the last steps' own bounds are cut to it.
std::chrono::milliseconds exit_time_left(std::chrono::milliseconds floor = std::chrono::milliseconds::zero());

}  // namespace morvet
