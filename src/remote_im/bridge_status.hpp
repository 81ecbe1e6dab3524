// The bridge status record the front-end shows: state, recovery phase, error class and channels.
#pragma once
#include <cstdint>

#include "core/json.hpp"
#include "remote_im/state.hpp"

namespace morvet {

inline constexpr const char* kBridgeBackend = "native";

// Built from the state a bridge step holds, channels.json and the watchdog's counters; `now_unix` is the
// current second.
Json build_bridge_status(RemoteImState& state, const BridgeState& locked, uint64_t now_unix);

}  // namespace morvet
