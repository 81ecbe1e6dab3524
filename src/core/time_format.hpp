// UTC instants of the stores and their RFC 3339 text form.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// A UTC instant to the nanosecond, as the stores hold their times.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// "2025-03-14T09:30:15Z", "...:15.120Z", "...:15.123456Z" or "...:15.123456789Z": the fraction left out
// when zero, else the fewest of 3, 6 or 9 digits that state it exactly.
std::string format_rfc3339_utc(UtcTime t);

// Exactly three fraction digits, truncated: "2025-03-14T09:30:15.120Z".
std::string format_rfc3339_millis(UtcTime t);

// The same text with the offset written "+00:00" instead of "Z".
std::string format_rfc3339_utc_offset(UtcTime t);

// The current time in that form.
std::string utc_now_rfc3339();

// The current local time written with strftime's `format` (at most 63 bytes).
std::string local_time_text(const char* format);

// The current UTC time as "%Y%m%d-%H%M%S": the stamp in the name of a file set aside.
std::string utc_name_stamp();

// Any RFC 3339 date-time ("T", "t" or a space between date and time; "Z", "z" or a +hh:mm/-hh:mm
// offset) converted to UTC. Digits of the fraction past the ninth are dropped.
// A valid time whose instant the nanosecond count cannot hold (before 1677-09-21, after 2262-04-11) is
// refused with kInstantOutOfRange, never wrapped.
Result<UtcTime> parse_rfc3339(std::string_view text);
inline constexpr std::string_view kInstantOutOfRange = "the instant is out of range";

}  // namespace morvet
