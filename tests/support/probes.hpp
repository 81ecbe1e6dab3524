// Small probes the tests share: whether a process still runs, one plain exchange with a loopback port,
// a query value written as a URL carries it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "core/form_decode.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

// A process that is gone, or a zombie waiting for its reaper, counts as not running. Its /proc entry is
// read without a throw (a process that ends mid-read fails the read); one that cannot be read counts as
// running only while the process is still there to signal (it was reaped meanwhile, or /proc hides it).
inline bool process_running(int pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return ::kill(pid, 0) == 0;
  return stat[close + 2] != 'Z';
}

// The parent of a process by its /proc entry; none when the process is gone or its entry cannot be read.
// A number the kernel gave to a process another program started since (it wraps around on a busy
// machine) names the wrong process: a test that kept a child's number judges it by its parent too.
inline std::optional<int> parent_pid_of(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  const size_t from = close + 4;
  const size_t to = stat.find(' ', from);
  if (to == std::string::npos) return std::nullopt;
  int parent = 0;
  for (size_t i = from; i < to; ++i) {
    if (stat[i] < '0' || stat[i] > '9') return std::nullopt;
    parent = parent * 10 + (stat[i] - '0');
  }
  return parent;
}

// Sends the request to 127.0.0.1:port and returns all that comes back until the peer closes (or
// `patience` passes); "" when nobody listens.
inline std::string loopback_exchange(uint16_t port, const std::string& request,
                                     std::chrono::seconds patience = std::chrono::seconds(2)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  timeval tv{static_cast<time_t>(patience.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Whether this build runs under the address sanitizer; the reasons below each name what that changes.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// The sanitizers' own checks open descriptors (their memory probe is a pipe): in a process run out of
// descriptors they report faults that are not there, so a test that does that is skipped under them.
inline constexpr bool kSanitizersNeedDescriptors = kUnderAddressSanitizer;
inline constexpr const char* kSanitizersNeedDescriptorsWhy =
    "the sanitizers' own checks open descriptors (their memory probe is a pipe): a process out of descriptors "
    "makes them report faults that are not there";

// What LD_PRELOAD holds to preload `library` (a slow disk's renames) into the built binary. Under the address
// sanitizer its runtime must come first in the library list, so the runtime this program was started with
// (the one the binary links) leads it.
inline std::string preload_value(const std::string& library) {
  if (!kUnderAddressSanitizer) return library;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find('/');
    if (at != std::string::npos && line.find("/libasan.so", at) != std::string::npos)
      return line.substr(at) + ":" + library;
  }
  return library;
}

// The address sanitizer keeps freed memory in its quarantine and its own allocator ignores the mapping
// threshold, so a bound on what the app gives back to the system holds only without it: under it the test
// runs and the bound is left out.
inline constexpr bool kSanitizersKeepFreedMemory = kUnderAddressSanitizer;
inline constexpr const char* kSanitizersKeepFreedMemoryWhy =
    "the address sanitizer keeps freed memory in its quarantine: what the app gives back is measured without it";

// A query value as a URL carries it ("/" kept as it is).
inline std::string query_value(const std::string& v) { return percent_encode_component(v, "/"); }

}  // namespace morvet::test
