// The sockets of this process that a child would inherit (those without close-on-exec), as "fd=what";
// only those of `family` (AF_INET, ...) unless it is AF_UNSPEC.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace morvet::test {

inline std::vector<std::string> inheritable_sockets(int family = AF_UNSPEC) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string what = std::filesystem::read_symlink(e.path(), lec).string();
    if (what.rfind("socket:", 0) != 0) continue;
    const int fd = std::atoi(e.path().filename().c_str());
    int domain = AF_UNSPEC;
    socklen_t len = sizeof domain;
    if (family != AF_UNSPEC && (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != family))
      continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(e.path().filename().string() + "=" + what);
  }
  return out;
}

}  // namespace morvet::test
