// The session watchdog: tool heartbeats while tool calls run, and stall notices or forced ends for silent turns.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session_manager/session_core.hpp"

namespace morvet {

inline constexpr std::chrono::seconds kWatchdogPeriod{5};
inline constexpr std::chrono::seconds kToolHeartbeatSpacing{25};
inline constexpr std::chrono::seconds kToolHeartbeatCutoff{10800};
inline constexpr uint32_t kMaxStallNotices = 64;

struct ToolHeartbeat {
  std::string session_id;
  std::vector<std::string> tool_call_ids;
  size_t open_count = 0;
};

enum class StallTier { PreFirstToken, WorkingTools, PostOutput, MaybeDone };
std::string_view stall_tier_name(StallTier tier);

struct StallAction {
  enum class Kind { Healed, SoftStall };
  Kind kind = Kind::Healed;
  std::string session_id;
  uint32_t stall_seconds = 0;
  bool saw_model_output = false;
  bool saw_tool_activity = false;
  StallTier tier = StallTier::PreFirstToken;
};

// 15..900 s.
uint32_t clamp_stall_seconds(uint32_t configured);
std::string stream_stall_message(uint32_t stall_seconds);

// The caller holds the entry's table lock.
std::optional<ToolHeartbeat> collect_tool_heartbeat(SessionEntry& e, Instant now);
bool force_end_stuck_turn(SessionCore& m, SessionEntry& e, const AppHandle& app, Instant now);
std::optional<StallAction> evaluate_stream_stall(SessionCore& m, SessionEntry& e, const AppHandle& app,
                                                 uint32_t stall_seconds, Instant now);

// Carries an action out after the table lock was released.
void stream_stall_watchdog(SessionCore& m, const AppHandle& app, const std::optional<StallAction>& action);
void emit_tool_heartbeat(const AppHandle& app, const ToolHeartbeat& hb);

// One pass over the live slot and the background table (heartbeats, then stalls).
void run_session_watchdog_pass(SessionCore& m, const AppHandle& app, uint32_t stall_seconds);
// Starts the watchdog: a pass at once, then one every `period`, for as long as the manager lives; the
// stall limit is read from the settings on every pass.
void start_session_watchdog(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                            std::chrono::milliseconds period = kWatchdogPeriod);
// Stops it; returns once no pass runs.
void stop_session_watchdog(SessionCore& m);

}  // namespace morvet
