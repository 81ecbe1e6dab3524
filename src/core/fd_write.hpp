// Writing a whole buffer to an open file descriptor.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <string_view>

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

}  // namespace morvet
