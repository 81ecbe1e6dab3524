// The agent CLI's maintenance: one doctor fix run without confirmation.
#pragma once
#include <chrono>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// How long a doctor fix may run, and the seconds its time-out text names (tests shorten the wait).
struct DoctorFixLimits {
  std::chrono::milliseconds wait{30000};
  uint64_t seconds = 30;
};

// "doctor fix id required", "invalid doctor fix id: <id>", else the trimmed id.
Result<std::string> check_doctor_fix_id(std::string_view raw);
// The CLI's failures (missing, not started, time-out) are results with `error`; only a bad id fails.
Result<Json> cli_doctor_fix(std::string_view raw_id, const DoctorFixLimits& limits = {});

}  // namespace morvet
