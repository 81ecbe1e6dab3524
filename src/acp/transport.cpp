// TCP to an agent server: address parsing, resolution, and connects with and without a time limit.
#include "acp/transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
bool is_hex_or_colon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

bool starts_with_icase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && ascii_lower(s.substr(0, p.size())) == p;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port" split for the resolver.
Result<HostPort> split_host_port(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return fail("invalid socket address syntax");
    }
    return HostPort{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address syntax");
  return HostPort{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) ::freeaddrinfo(head);
  }
};

Result<int> resolve(std::string_view host_port, AddrList& out) {
  auto hp = split_host_port(host_port);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &out.head);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc)));
  if (!out.head) return fail("could not resolve to any addresses");
  return 0;
}

}  // namespace

Result<ServerAddress> parse_acp_server_addr(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (s.empty()) return fail("empty address");
  for (std::string_view scheme : {"ws://", "wss://", "tcp://", "http://", "https://"}) {
    if (starts_with_icase(s, scheme)) {
      s.remove_prefix(scheme.size());
      break;
    }
  }
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  if (s.find_first_of("/?#") != std::string_view::npos) return fail("not a host:port address");
  s = trim_unicode(s);
  if (s.empty()) return fail("empty address");
  std::string_view host, port;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return fail("invalid host");
    host = s.substr(1, close - 1);
    if (host.empty()) return fail("empty host");
    if (close + 1 >= s.size() || s[close + 1] != ':') return fail("missing port");
    port = s.substr(close + 2);
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port");
    if (s.find(':') != colon) return fail("not a host:port address");
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  host = trim_unicode(host);
  port = trim_unicode(port);
  if (host.empty()) return fail("empty host");
  if (port.empty()) return fail("missing port");
  bool all_unreserved = true, all_hex = true;
  for (char c : host) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '?' || c == '#') return fail("invalid host");
    all_unreserved = all_unreserved && is_unreserved(c);
    all_hex = all_hex && is_hex_or_colon(c);
  }
  if (trim_unicode(host).size() != host.size() || (!all_unreserved && !all_hex)) return fail("invalid host");
  for (unsigned char c : host) {
    if (c >= 0x80) return fail("invalid host");
  }
  if (port.size() > 5) return fail("invalid port");
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return fail("invalid port");
  return ServerAddress{std::string(host), static_cast<uint16_t>(value)};
}

std::string format_connect_target(const ServerAddress& a) {
  if (a.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", a.host, a.port);
  return fmt::format("{}:{}", a.host, a.port);
}

Result<int> connect_tcp_blocking(std::string_view host_port) {
  AddrList list;
  if (auto r = resolve(host_port, list); !r) return fail(r.error());
  std::string last = "could not resolve to any addresses";
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 || errno == EISCONN) return fd;
    last = errno_text(errno);
    ::close(fd);
  }
  return fail(last);
}

Result<int> connect_address_within(const sockaddr* addr, unsigned addr_len, int family,
                                   std::chrono::milliseconds limit, bool& timed_out) {
  timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_text(errno));
  int rc = ::connect(fd, addr, addr_len);
  if (rc < 0 && errno == EINPROGRESS) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(fd);
        timed_out = true;
        return fail("timed out");
      }
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
      break;
    }
  }
  if (rc == 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }
  const std::string error = errno_text(errno);
  ::close(fd);
  return fail(error);
}

Result<int> connect_tcp_within(std::string_view host_port, std::chrono::milliseconds limit, bool& timed_out) {
  timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  AddrList list;
  if (auto r = resolve(host_port, list); !r) return fail(r.error());
  std::string last = "could not resolve to any addresses";
  for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      return fail("timed out");
    }
    auto fd = connect_address_within(ai->ai_addr, ai->ai_addrlen, ai->ai_family, left, timed_out);
    if (fd) return fd;
    if (timed_out) return fail("timed out");
    last = fd.error();
  }
  return fail(last);
}

}  // namespace morvet
