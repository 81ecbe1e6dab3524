// Which other processes hold a file open for writing or mapped writable: child processes holding it each way.
#include "core/file_writers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace morvet {
namespace {

// A child that opens `path` with `flags` and, with `map_flags`, maps it and closes the descriptor; it waits
// until it is killed. Its pid once it holds the file.
pid_t holder(const std::filesystem::path& path, int flags, int map_flags) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) ::_exit(1);
    if (map_flags != 0) {
      const int prot = (flags & O_ACCMODE) == O_RDONLY ? PROT_READ : PROT_READ | PROT_WRITE;
      if (::mmap(nullptr, 4096, prot, map_flags, fd, 0) == MAP_FAILED) ::_exit(1);
      ::close(fd);
    }
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return child;
}

TEST(FileWriters, AProcessHoldingTheFileForWritingOrMappedSharedAndWritableIsFound) {
  test::TempDir d;
  const auto file = d.path() / "config.toml", other = d.path() / "other.toml";
  test::write_file(file, std::string(4096, 'x'));
  test::write_file(other, std::string(4096, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  struct Case {
    const char* what;
    std::filesystem::path held;
    int flags;
    int map_flags;
    bool found;
  };
  const Case cases[] = {
      {"open for writing", file, O_WRONLY, 0, true},
      {"open for reading and writing", file, O_RDWR, 0, true},
      {"open for appending", file, O_WRONLY | O_APPEND, 0, true},
      {"open for reading", file, O_RDONLY, 0, false},
      {"mapped shared and writable, its descriptor closed", file, O_RDWR, MAP_SHARED, true},
      {"mapped private and writable", file, O_RDWR, MAP_PRIVATE, false},
      {"mapped for reading", file, O_RDONLY, MAP_SHARED, false},
      {"another file open for writing", other, O_WRONLY, 0, false},
  };
  EXPECT_EQ(other_writer_of(st.st_dev, st.st_ino), std::nullopt) << "nobody";
  for (const auto& c : cases) {
    const pid_t child = holder(c.held, c.flags, c.map_flags);
    const auto writer = other_writer_of(st.st_dev, st.st_ino);
    EXPECT_EQ(writer, c.found ? std::optional<pid_t>(child) : std::nullopt) << c.what;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // This process's own descriptors are not another's.
  const int own = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(other_writer_of(st.st_dev, st.st_ino), std::nullopt) << "this process";
  ::close(own);
}

}  // namespace
}  // namespace morvet
