// The always-on daemon loop run by `morvet-gui --daemon`: one tick a minute for the life of the process.
#pragma once
#include <chrono>
#include <functional>

#include "core/time_format.hpp"

namespace morvet {

inline constexpr std::chrono::seconds kDaemonTickInterval{60};

// Logs "morvet-guid start", then ticks at `clock()` on a runtime timer: at once, then `interval` after the
// end of each tick, until `stop` says so (asked after each interval); returns once no tick runs. A failed
// tick is logged as a warning and the loop goes on.
void run_daemon_loop(std::chrono::milliseconds interval, const std::function<bool()>& stop,
                     const std::function<UtcTime()>& clock = utc_now);

// The daemon loop for the life of the process; never returns.
[[noreturn]] void gui_daemon_tick();

}  // namespace morvet
