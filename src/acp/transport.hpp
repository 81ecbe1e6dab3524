// Reaching an agent server over TCP: host:port parsing for the probe commands and the blocking and
// time-limited connects.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct sockaddr;

namespace morvet {

struct ServerAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool operator==(const ServerAddress&) const = default;
};

// Lenient parsing of what a user types for an agent server (scheme and user information dropped).
Result<ServerAddress> parse_acp_server_addr(std::string_view text);
// "host:port", or "[host]:port" when the host holds a ":".
std::string format_connect_target(const ServerAddress& a);

// Resolves "host:port" ("[v6]:port") and connects the first address that accepts, without a limit of
// its own; the connected socket (blocking) or the last error text.
Result<int> connect_tcp_blocking(std::string_view host_port);

// As above with a limit for the whole attempt; `timed_out` tells the limit from an error.
Result<int> connect_tcp_within(std::string_view host_port, std::chrono::milliseconds limit, bool& timed_out);

// One resolved address connected within `limit` (the socket, blocking, or the system's error text);
// `timed_out` tells the limit from an error.
Result<int> connect_address_within(const sockaddr* addr, unsigned addr_len, int family,
                                   std::chrono::milliseconds limit, bool& timed_out);

}  // namespace morvet
