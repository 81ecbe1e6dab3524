// Whether an agent process already running may serve a session: its fingerprint against the session's.
#pragma once
#include <optional>
#include <string>

#include "agent_config/permission_policy.hpp"

namespace morvet {

// The values that decide whether an existing agent process may serve a session.
struct ProcessFingerprint {
  PermissionPolicy policy = PermissionPolicy::Ask;
  std::optional<std::string> effort;
  std::optional<std::string> sandbox_profile;
  bool custom_route = false;
  // The remaining spawn options (working folder, rules, prompt override, schema, plug-ins, turn limit,
  // no-ask-user), so a reused process never drops a session's own options.
  std::string spawn_signature;
};
// What keeps `process` from serving `target` ("dead", "policy ask≠auto", ...), or "?" when nothing does.
std::string describe_reuse_mismatch(const ProcessFingerprint& process, bool alive, const ProcessFingerprint& target);

}  // namespace morvet
