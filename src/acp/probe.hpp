// Trying an agent server address before it is saved: a plain connect, and one initialize exchange.
#pragma once
#include <chrono>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr std::chrono::milliseconds kProbeConnectLimit{2000};
inline constexpr std::chrono::milliseconds kTestConnectLimit{5000};
inline constexpr std::chrono::milliseconds kTestReplyLimit{20000};

// The fixed line acp_test_connection writes (keys in this order, 150 bytes).
inline constexpr std::string_view kAcpProbeLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientInfo":{"name":"morvet-gui-probe","version":"0"},"capabilities":{}}})";

// {"ok","latencyMs","error"}; fails only with "empty address".
Result<Json> acp_server_probe(std::string_view addr, std::chrono::milliseconds connect_limit = kProbeConnectLimit);
// {"ok","agentVersion","model","error"}; fails only with "empty address".
Result<Json> acp_test_connection(std::string_view addr, std::chrono::milliseconds connect_limit = kTestConnectLimit,
                                 std::chrono::milliseconds reply_limit = kTestReplyLimit);

}  // namespace morvet
