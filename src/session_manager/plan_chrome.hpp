// The plan bar store: one session's plan bar state in sessions/<id>/plan_chrome.json, and the plan merges into it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct PlanChromeStored {
  std::string title;
  std::string body;
  Json entries;  // null unless the agent sent entries
  bool waiting = false;
  bool visible = false;
  std::optional<uint64_t> rpcId;
  std::optional<std::string> toolCallId;
  bool barDismissed = false;
  bool userClosed = false;
  std::optional<std::string> closedToolCallId;
  std::optional<uint64_t> closedRpcId;
  bool gateStale = false;
  bool awaitingAgentApproval = false;
  std::string updatedAt;
  bool operator==(const PlanChromeStored&) const = default;
};
// All fourteen keys, absent optionals as null.
void to_json(Json& j, const PlanChromeStored& p);
// Missing keys take their defaults, unknown keys are ignored; a wrong type throws (nlohmann).
void from_json(const Json& j, PlanChromeStored& p);

inline constexpr size_t kPlanBodyMaxBytes = 200000;
inline constexpr size_t kPlanEntriesMax = 200;

// None for an invalid id, a missing, blank or unreadable file.
std::optional<PlanChromeStored> load_plan_chrome(std::string_view session_id);
// Applies the body and entries limits and stamps an empty updatedAt; "empty session id" for an id
// that is blank or not a single path component.
Status save_plan_chrome(std::string_view session_id, const PlanChromeStored& record);
// NUL characters removed; beyond the byte limit cut on a character boundary and followed by "…".
std::string sanitize_plan_body(std::string_view body);

// Merges an agent plan (an update, or an approval request when `gate` is set) into the stored bar.
void plan_bar_apply_plan(std::string_view session_id, const Json& entries, const std::optional<std::string>& body,
                         bool gate, uint64_t gate_rpc_id, const std::optional<std::string>& tool_call_id);

// Marks a pending approval request stale once the agent that sent it is gone.
void clear_plan_chrome_flags(std::string_view session_id);

}  // namespace morvet
