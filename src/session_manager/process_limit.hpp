// The agent process limit and the idle time before recycling, as settings give them, and their notices.
#pragma once
#include <cstdint>
#include <string>

#include "session_manager/snapshots.hpp"

namespace morvet {

inline constexpr uint32_t kMaxProcessLimit = 32;
// 0 counts as 1, values above 32 as 32.
uint32_t effective_process_limit(uint32_t configured);
// 0 counts as 1, values above 1440 as 1440.
uint32_t effective_idle_minutes(uint32_t configured);

// The text a connect refused for the limit shows.
std::string process_limit_message(uint32_t limit);
// `session://process_limit`: the connect of that session found every process slot taken.
void emit_process_limit(const AppHandle& app, const std::string& session_id, uint32_t limit);
// `session://idle_recycled`: the session's process was let go, for `reason` ("idle" or "capacity").
void emit_idle_recycled(const AppHandle& app, const std::string& session_id, const std::string& reason);

}  // namespace morvet
