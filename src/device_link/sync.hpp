// One pass of the device link's exchange with the membership service: register when needed, send a
// heartbeat with a projection of the workbench, poll once for decisions and a task, report the task.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "automations/proposed_action.hpp"
#include "core/json.hpp"
#include "device_link/device_record.hpp"
#include "stores/projects.hpp"

namespace morvet {

inline constexpr size_t kProjectionWorkspaceLimit = 40;
inline constexpr size_t kProjectionProposalLimit = 24;

// One project as the phone lists it.
Json workspace_projection_entry(const Project& project);
// One open card as the phone shows it, with the three decisions it offers.
Json proposal_projection_entry(const ProposedAction& card);
// The projection the heartbeat carries: eligible projects and open cards, capped.
Json build_device_projection(const std::vector<Project>& projects, const std::vector<ProposedAction>& cards);

// POST of the heartbeat; the failure is the HTTP status, 0 when no reply came or no client was built.
std::expected<void, long> send_device_heartbeat(const DeviceLink& link, const Json& projection);

struct ProposalDecision {
  std::string proposalId;
  std::string decision;
  std::optional<std::string> workspaceId;
  std::optional<std::string> decidedAt;
};

// An element of the poll's `proposalDecisions`: an object with a text `proposalId` and a `decision` of
// exactly "approve", "dismiss" or "defer"; nothing otherwise.
std::optional<ProposalDecision> parse_proposal_decision(const Json& value);

struct CloudTaskReport {
  std::string id;
  std::string prompt;
  std::string reported;
};

struct CloudDeviceSyncResult {
  bool signedIn = false;
  bool linked = false;
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceName;
  std::optional<std::string> lastHeartbeatAt;
  std::optional<std::string> error;
  std::vector<ProposalDecision> decisions;
  std::optional<CloudTaskReport> task;
};

Json cloud_device_sync_result_json(const CloudDeviceSyncResult& result);

// The sync step with the cards the front-end shows. Never fails as a whole: the first failure is in
// `error`, a task report's in `task.reported`. Overlapping calls run one after the other.
CloudDeviceSyncResult sync_cloud_device(const std::vector<ProposedAction>& open_cards);

}  // namespace morvet
