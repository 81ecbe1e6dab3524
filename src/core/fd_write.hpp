// Writing a whole buffer, or a run of parts, to an open file descriptor.
#pragma once
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

namespace morvet {

// Writes every byte, retrying short and interrupted writes: 0, or the errno of the failed write.
inline int write_all_fd(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes every part to `fd` (many to a call): 0 or the errno of the failed write.
inline int write_parts(int fd, std::span<const std::string_view> parts) {
  // `at` and `off` mark the first byte not yet written.
  size_t at = 0, off = 0;
  std::vector<iovec> iov;
  while (at < parts.size()) {
    if (off == parts[at].size()) {
      ++at;
      off = 0;
      continue;
    }
    iov.clear();
    for (size_t i = at; i < parts.size() && iov.size() < 1024; ++i) {
      const size_t skip = i == at ? off : 0;
      if (parts[i].size() > skip) iov.push_back({const_cast<char*>(parts[i].data() + skip), parts[i].size() - skip});
    }
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (size_t left = static_cast<size_t>(n); left > 0 && at < parts.size();) {
      const size_t step = std::min(left, parts[at].size() - off);
      left -= step;
      off += step;
      if (off == parts[at].size()) {
        ++at;
        off = 0;
      }
    }
  }
  return 0;
}

}  // namespace morvet
