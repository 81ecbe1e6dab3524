// Sorting error texts into bridge error classes by ordered substring tests.
#include "remote_im/error_class.hpp"

#include <array>
#include <vector>
#include <string>
#include <utility>

#include "core/text_util.hpp"

namespace morvet {

namespace {
struct NeedleGroup {
  BridgeErrorClass cls;
  std::vector<std::string_view> needles;
};

// Tested in this order, which is not the order of the classes: it decides texts with several kinds of
// needles ("403 ... quota" is a rate limit, "timed out after 401 retries" is auth).
const std::array<NeedleGroup, 5>& needle_groups() {
  static const std::array<NeedleGroup, 5> groups{{
      {BridgeErrorClass::RateLimit,
       {"rate limit", "rate_limit", "ratelimit", "too many request", "429", "quota", "usage limit", "throttl",
        "slow down", "insufficient credit", "out of credits", "not entitled"}},
      {BridgeErrorClass::Auth,
       {"401", "403", "unauthor", "forbidden", "invalid token", "invalid_app", "app_secret", "authentication",
        "access denied", "login required"}},
      {BridgeErrorClass::Config,
       {"missing ", "no enabled channel", "no credentials", "missing_credentials", "not configured",
        "invalid config"}},
      {BridgeErrorClass::Crash,
       {"exited unexpectedly", "connectors exited", "panic", "crashed", "runtime handle finished", "pump exited"}},
      {BridgeErrorClass::Network,
       {"timeout", "timed out", "connection reset", "connection refused", "network", "dns", "econn", "socket",
        "ws connect", "tls", "unreachable", "offline"}},
  }};
  return groups;
}
}  // namespace

std::string_view bridge_error_label(BridgeErrorClass c) {
  switch (c) {
    case BridgeErrorClass::RateLimit: return "rate_limit";
    case BridgeErrorClass::Auth: return "auth";
    case BridgeErrorClass::Network: return "network";
    case BridgeErrorClass::Crash: return "crash";
    case BridgeErrorClass::Config: return "config";
    case BridgeErrorClass::Unknown: break;
  }
  return "unknown";
}

BridgeErrorClass classify_bridge_error(std::string_view text) {
  if (trim_unicode(text).empty()) return BridgeErrorClass::Unknown;
  const std::string lower = unicode_lower(text);
  for (const auto& group : needle_groups()) {
    for (std::string_view needle : group.needles) {
      if (lower.find(needle) != std::string::npos) return group.cls;
    }
  }
  return BridgeErrorClass::Unknown;
}

}  // namespace morvet
