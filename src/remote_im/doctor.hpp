// The remote IM doctor report: how the bridge is built and configured, with its watchdog and rate figures.
#pragma once
#include <cstdint>

#include "core/json.hpp"

namespace morvet {

inline constexpr uint32_t kBridgeBackoffCapSecs = 60;
inline constexpr uint32_t kRatePerChat = 8;
inline constexpr uint32_t kRateGlobal = 40;
inline constexpr uint32_t kRateWindowSecs = 60;

// The report at `now_unix` (seconds), keys sorted at every level. Reads channels.json; changes nothing.
SortedJson remote_im_doctor_report(uint64_t now_unix);
// The same at the system clock's time.
SortedJson remote_im_doctor_report();

}  // namespace morvet
