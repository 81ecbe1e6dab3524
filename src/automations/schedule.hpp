// Schedule texts of always-on automations (short forms and a recurrence-rule subset), their summaries,
// the schedule text of an in-app automation, and the in-app automations' next slot in local time.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/time_format.hpp"

namespace morvet {

struct Automation;

struct ScheduleEvery {
  int64_t seconds = 0;
  bool operator==(const ScheduleEvery&) const = default;
};
struct ScheduleDaily {
  uint32_t hour = 0;
  uint32_t minute = 0;
  bool operator==(const ScheduleDaily&) const = default;
};
// Days 1 (Sunday) to 7 (Saturday), never empty.
struct ScheduleWeekly {
  uint32_t hour = 0;
  uint32_t minute = 0;
  std::set<uint32_t> days;
  bool operator==(const ScheduleWeekly&) const = default;
};
using ProfileSchedule = std::variant<ScheduleEvery, ScheduleDaily, ScheduleWeekly>;

std::optional<std::pair<uint32_t, uint32_t>> parse_clock_time(std::string_view text);
std::optional<std::set<uint32_t>> parse_weekday_list(std::string_view text);
std::optional<ProfileSchedule> parse_schedule(std::string_view text);
std::string describe_schedule(const ProfileSchedule& schedule);
// From automations.json's frequency, time and weekdays (0 Sunday .. 6 Saturday).
std::optional<std::string> legacy_schedule_text(std::string_view frequency, std::string_view time,
                                                const std::vector<uint8_t>& weekdays);

// The first slot of the automation strictly after `after`, in the named time zone (empty: the
// computer's own). None for an unparsable time, no accepted day within 14, or a slot that falls in
// a skipped or repeated hour.
std::optional<UtcTime> next_run_after(const Automation& automation, UtcTime after, std::string_view zone = {});

}  // namespace morvet
