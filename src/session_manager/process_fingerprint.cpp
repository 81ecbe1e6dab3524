// Whether an agent process already running may serve a session: what keeps its fingerprint from the session's.
#include "session_manager/process_fingerprint.hpp"

#include <fmt/format.h>

#include <vector>

namespace morvet {

// Compares the two fingerprints field by field and joins every difference with commas, so "dead,
// sandbox off≠strict" can name two reasons at once.
std::string describe_reuse_mismatch(const ProcessFingerprint& p, bool alive, const ProcessFingerprint& t) {
  std::vector<std::string> parts;
  if (!alive) parts.push_back("dead");
  if (p.policy != t.policy) {
    parts.push_back(fmt::format("policy {}≠{}", permission_policy_name(p.policy), permission_policy_name(t.policy)));
  }
  // A process with no effort set counts as a mismatch even when the target has none either; both
  // sides then print blank.
  if (!p.effort || p.effort != t.effort)
    parts.push_back(fmt::format("effort {}≠{}", p.effort.value_or(""), t.effort.value_or("")));
  // An unset profile and an explicit "off" compare equal, so that pair adds no part.
  const std::string ps = p.sandbox_profile.value_or("off");
  const std::string ts = t.sandbox_profile.value_or("off");
  if (ps != ts) parts.push_back(fmt::format("sandbox {}≠{}", ps, ts));
  if (p.custom_route != t.custom_route)
    parts.push_back(fmt::format("route custom={}≠{}", p.custom_route, t.custom_route));
  // Only the fact of a difference is reported here, not the two signatures.
  if (p.spawn_signature != t.spawn_signature) parts.push_back("spawn options differ");
  if (parts.empty()) return "?";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace morvet
