// Host:port texts of the agent server: resolution into socket addresses and a connect to the first one.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace morvet {

// One resolved address, kept as its raw socket address bytes.
struct SocketAddress {
  int family = 0;
  std::string bytes;  // a sockaddr_in or sockaddr_in6
  bool is_loopback() const;
};

// A numeric socket address ("127.0.0.1:80", "[::1]:80") as it is; otherwise the text split at its last
// ":" and the host looked up. Errors: "invalid socket address" (no ":"), "invalid port value" (not a
// number from 0 to 65535), "failed to lookup address information: {}" (the resolver's own text).
Result<std::vector<SocketAddress>> resolve_host_port(std::string_view text);

// What one connect attempt to the first resolved address gave.
struct FirstConnect {
  bool resolved = false;   // the text gave at least one address
  bool connected = false;
  bool timed_out = false;
  std::string error;       // the resolver's or the system's text when not connected
};

// Resolves `text`, opens a TCP connection to its first address within `limit` and closes it at once.
FirstConnect connect_first_address(std::string_view text, std::chrono::milliseconds limit);

}  // namespace morvet
