// Host:port resolution with the agent server's error texts, and the connect to the first address.
#include "agent_server/host_port.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "acp/transport.hpp"
#include "core/errno_text.hpp"

namespace morvet {

namespace {

// Digits alone pass, so a sign, a space or an empty text gives nothing. The five-character cap
// keeps the sum at 99999 at most, so it cannot overflow before the range check: "65536" is refused
// there, while "0" and "00080" (80) are accepted.
std::optional<uint16_t> parse_port_value(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "a.b.c.d:port" or "[v6]:port" with a numeric host, taken without a lookup.
std::optional<SocketAddress> numeric_socket_address(std::string_view text) {
  // The last colon splits the text, so those inside a bracketed IPv6 host stay with it: "[::1]:80"
  // gives "[::1]" and "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = parse_port_value(text.substr(colon + 1));
  if (!port) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(*port);
    const std::string h(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, h.c_str(), &a6.sin6_addr) != 1) return std::nullopt;
    // The length is passed explicitly because the structure holds zero bytes, at which a plain C
    // string would end.
    return SocketAddress{AF_INET6, std::string(reinterpret_cast<const char*>(&a6), sizeof a6)};
  }
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(*port);
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &a4.sin_addr) != 1) return std::nullopt;
  return SocketAddress{AF_INET, std::string(reinterpret_cast<const char*>(&a4), sizeof a4)};
}

}  // namespace

bool SocketAddress::is_loopback() const {
  if (family == AF_INET && bytes.size() >= sizeof(sockaddr_in)) {
    sockaddr_in a{};
    // Copied out instead of cast in place: a string's buffer promises no alignment for a socket
    // address.
    std::memcpy(&a, bytes.data(), sizeof a);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (family == AF_INET6 && bytes.size() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 a{};
    std::memcpy(&a, bytes.data(), sizeof a);
    if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) return a.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

Result<std::vector<SocketAddress>> resolve_host_port(std::string_view text) {
  if (auto numeric = numeric_socket_address(text)) return std::vector<SocketAddress>{*numeric};
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  auto port = parse_port_value(text.substr(colon + 1));
  if (!port) return fail("invalid port value");
  const std::string host(text.substr(0, colon));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type it knows.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* head = nullptr;
  const std::string service = std::to_string(*port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
  if (rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno, which has to be read before another call
    // changes it.
    const std::string why = rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc));
    return fail("failed to lookup address information: " + why);
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = head; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    out.push_back({ai->ai_family, std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  ::freeaddrinfo(head);
  return out;
}

FirstConnect connect_first_address(std::string_view text, std::chrono::milliseconds limit) {
  FirstConnect r;
  auto addrs = resolve_host_port(text);
  if (!addrs) {
    r.error = addrs.error();
    return r;
  }
  // A lookup that left no IPv4 or IPv6 address ends here with `resolved` false and no error text,
  // unlike a failed lookup, which brings its text along.
  if (addrs->empty()) return r;
  r.resolved = true;
  const SocketAddress& first = addrs->front();
  auto fd = connect_address_within(reinterpret_cast<const sockaddr*>(first.bytes.data()),
                                   static_cast<unsigned>(first.bytes.size()), first.family, limit, r.timed_out);
  if (fd) {
    ::close(*fd);
    r.connected = true;
  } else {
    r.error = fd.error();
  }
  return r;
}

}  // namespace morvet
