// The always-on tick: every registered project's automations that came due since they were last
// recorded become proposal cards in the spool; the fire state and the heartbeat are saved at the end.
#pragma once
#include <chrono>
#include <optional>
#include <string_view>

#include "automations/schedule.hpp"
#include "core/result.hpp"
#include "core/time_format.hpp"

namespace morvet {

// The instant on the same local date at hour:minute:00 in `zone` (empty: the computer's own). The
// instant itself when the hour or minute is out of range or that local time is skipped or repeated.
UtcTime at_local_time(UtcTime instant, uint32_t hour, uint32_t minute, std::string_view zone = {});

// The schedule's first occurrence after `last`; none when it lies past the representable times.
std::optional<UtcTime> next_due_after(const ProfileSchedule& schedule, UtcTime last, std::string_view zone = {});

// How long a tick waits for another one (this process or the daemon) to finish.
inline constexpr std::chrono::milliseconds kTickLockWait{10000};

// One tick at `now`: the number of cards written, or the system's error text. Ticks of this process
// and of the daemon take turns, so two never propose the same occurrence.
Result<size_t> collect_due_automations(UtcTime now, std::string_view zone = {},
                                       std::chrono::milliseconds lock_wait = kTickLockWait);

}  // namespace morvet
