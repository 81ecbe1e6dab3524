// Standard input, output and error held open from the process's first step.
#include "core/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace morvet {

bool hold_std_streams_open() {
  bool all_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: these are the process's standard streams, which its children inherit as such.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      all_open = false;
      continue;
    }
    // The lowest free number is taken, so this is `fd` unless something else raced the start.
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) all_open = false;
      ::close(opened);
    }
  }
  return all_open;
}

}  // namespace morvet
