// A loopback port a test holds by number: for the app under test to bind, or as one nothing listens on.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace morvet::test {

// Tests run side by side in many processes, and every listener that asks the system for a port gets one
// from its range of ports it picks itself. A port taken that way and closed again to hand its number on
// may be given to another test's listener before the app binds it (once the app's webhook answered as
// another test's provider proxy). So a reserved port lies below that range, where the system never picks,
// and a lock file under the temporary folder, held while the port is, keeps every other test process off
// it. Only ports nothing is bound to are handed out.
class ReservedPort {
 public:
  ReservedPort() {
    const std::string dir = lock_folder();
    const auto [low, high] = free_range();
    const int span = high - low + 1;
    const int start = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u) % static_cast<unsigned>(span));
    for (int i = 0; i < span; ++i) {
      const int port = low + (start + i) % span;
      const std::string path = dir + "/" + std::to_string(port);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !unbound(port)) {
        ::close(fd);
        continue;
      }
      lock_ = fd;
      port_ = port;
      return;
    }
    std::fprintf(stderr, "no loopback port between %d and %d could be reserved\n", low, high);
    std::abort();
  }
  ~ReservedPort() { ::close(lock_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int number() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  static std::string lock_folder() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvet-test-ports";
    ::mkdir(dir.c_str(), 0777);
    return dir;
  }
  // Ports the system never picks itself: below its own range, or above it where that starts too low.
  static std::pair<int, int> free_range() {
    int a = 32768, b = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
      if (std::fscanf(f, "%d %d", &a, &b) != 2) a = 32768, b = 60999;
      std::fclose(f);
    }
    if (a > 21000) return {20000, a - 1};
    if (b < 64000) return {b + 1, 65535};
    return {20000, 32767};
  }
  static bool unbound(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  int lock_ = -1;
  int port_ = 0;
};

}  // namespace morvet::test
