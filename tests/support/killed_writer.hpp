// A writer of this application stopped inside its write, in a child process: its temporary made and
// noted, so that once the child is killed it is what a dead writer leaves behind.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/atomic_replace.hpp"
#include "core/scoped_fd.hpp"

namespace morvet::test {

// A child process that writes `target` and stops inside its write, its temporary made: a writer at work.
inline pid_t writer_inside_its_write(const std::filesystem::path& target) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ScopedFd dir(::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    (void)atomic_replace(dir.fd, target.filename().string(), [&](int fd) {
      (void)!::write(fd, "half", 4);
      (void)!::write(ready[1], "r", 1);
      ::pause();
      return 0;
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return child;
}

}  // namespace morvet::test
