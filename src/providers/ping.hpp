// Whether a provider is usable: a GET of the relay's model list when a relay is configured, else local credentials.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr std::chrono::seconds kProviderPingTimeout{12};

struct PingResult {
  bool ok = false;
  std::string klass;  // "OK", "AUTH_FAILED" or "NETWORK_PROVIDER"
  std::optional<long> status;
  std::string message;
};
void to_json(Json& j, const PingResult& r);

// The outcome of one HTTP status.
PingResult ping_result_for_status(long status);

// Fails only when the HTTP client cannot be built; network and HTTP failures are results.
Result<PingResult> ping_provider(std::chrono::milliseconds timeout = kProviderPingTimeout);

}  // namespace morvet
