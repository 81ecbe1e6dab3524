// The always-on daemon loop run by `morvet-gui --daemon`: one pass over the automations a minute.
#pragma once
#include <chrono>
#include <functional>

#include "core/result.hpp"

namespace morvet {

inline constexpr std::chrono::seconds kDaemonTickInterval{60};

// One daemon pass over the automations.
Status run_daemon_pass();

// Logs "morvet-guid start", then repeats a pass and a sleep of `interval` until `stop` says so
// (checked after each sleep). A failed pass is logged and the loop goes on.
void run_daemon_loop(std::chrono::milliseconds interval, const std::function<bool()>& stop);

// The daemon loop for the life of the process; never returns.
[[noreturn]] void gui_daemon_tick();

}  // namespace morvet
