// The classes that the bridge sorts free error texts into (agent CLI, platform APIs, the bridge itself).
#pragma once
#include <string_view>

namespace morvet {

enum class BridgeErrorClass { RateLimit, Auth, Network, Crash, Config, Unknown };

// "rate_limit", "auth", "network", "crash", "config", "unknown".
std::string_view bridge_error_label(BridgeErrorClass c);

// Case-insensitive substring tests in a fixed order; empty or blank text is unknown.
BridgeErrorClass classify_bridge_error(std::string_view text);

}  // namespace morvet
